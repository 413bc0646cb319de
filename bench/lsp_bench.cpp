// A hover round trip to clangd on a warm file: through qor's language-server client (started by
// ensure_clients_for_file, request through LspClient::send_request and its reader thread) against a
// minimal direct JSON-RPC client of a second clangd on the same file, written and read inline on
// this thread. The difference is what the client adds per request; the goal is under 1 ms.
// Then what a references answer of 601 places in 200 files costs between its bytes and the
// response's text: read as a tree and converted (ReferencesAsTree), against read as places
// (ReferencesAsPlaces), the road lsp_find_references takes.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lsp/manager.h"
#include "lsp/position.h"
#include "lsp/position_request.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qor;

const char* kSource = "int answer_value = 42;\nint use() { return answer_value; }\n";

struct Project {
  fs::path root, file;
  Project() {
    char tmpl[] = "/tmp/qor-lsp-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    std::ofstream(root / "compile_flags.txt") << "";
    file = root / "main.cpp";
    std::ofstream(file) << kSource;
  }
  ~Project() { fs::remove_all(root); }
};

Project& project() {
  static Project p;
  return p;
}

// Hover at line 2, column 21: as qor sends it, and as the direct client does.
lsp::Params hover_params() { return *lsp::position::text_document_position(project().file, 2, 21); }
json direct_hover_params() {
  return json{{"textDocument", {{"uri", *lsp::manager::uri_from_path(project().file)}}},
              {"position", {{"line", 1}, {"character", 20}}}};
}
json did_open() {
  return json{{"textDocument",
               {{"uri", *lsp::manager::uri_from_path(project().file)}, {"languageId", "cpp"}, {"version", 1}, {"text", kSource}}}};
}

void QorClientHover(benchmark::State& state) {
  auto registry = std::make_shared<lsp::manager::ChildRegistry>();
  lsp::manager::LspManager manager(registry);
  config::Config cfg;
  cfg.project_root = project().root;
  auto r = lsp::manager::ensure_clients_for_file(manager, project().file, cfg);
  if (r.server_keys.empty()) {
    state.SkipWithError("clangd did not start");
    return;
  }
  auto& client = *manager.clients.at(r.server_keys[0]);
  (void)client.send_notification("textDocument/didOpen", lsp::Params(did_open()));
  const lsp::Params params = hover_params();
  for (int i = 0; i < 50; ++i) (void)client.send_request("textDocument/hover", params, 30);  // warm
  for (auto _ : state) {
    auto h = client.send_request("textDocument/hover", params, 30);
    if (!h || h->is_null()) state.SkipWithError("no hover");
    benchmark::DoNotOptimize(h);
  }
  lsp::manager::shutdown_all(manager);
}
BENCHMARK(QorClientHover)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The least a client can do: one write per request, blocking reads of the answer's frame.
struct DirectClient {
  process::PipedChild child;
  std::int64_t next = 1;
  std::string buf;

  void send(const std::string& body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(child.stdin_fd, frame.data(), frame.size());
  }
  // Reads frames until the answer to `id`.
  json read_answer(std::int64_t id) {
    while (true) {
      auto end = buf.find("\r\n\r\n");
      while (end == std::string::npos) {
        char tmp[65536];
        ssize_t n = ::read(child.stdout_fd, tmp, sizeof tmp);
        if (n <= 0) return nullptr;
        buf.append(tmp, static_cast<std::size_t>(n));
        end = buf.find("\r\n\r\n");
      }
      std::size_t len = std::stoul(buf.substr(buf.find(':') + 1));
      while (buf.size() < end + 4 + len) {
        char tmp[65536];
        ssize_t n = ::read(child.stdout_fd, tmp, sizeof tmp);
        if (n <= 0) return nullptr;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      json msg = json::parse(buf.substr(end + 4, len));
      buf.erase(0, end + 4 + len);
      if (msg.contains("id") && !msg.contains("method") && msg["id"] == id) return msg;
      if (msg.contains("id") && msg.contains("method"))
        send(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", nullptr}}.dump());
    }
  }
  json request(const std::string& method, const json& params) {
    std::int64_t id = next++;
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return read_answer(id);
  }
};

void DirectHover(benchmark::State& state) {
  process::Options opts;
  opts.cwd = project().root;
  auto spawned = process::spawn_piped("clangd", {}, opts);
  if (!spawned) {
    state.SkipWithError("clangd did not start");
    return;
  }
  DirectClient c{*spawned, 1, {}};
  // clangd logs on stderr; a full pipe would stall it.
  std::thread([fd = c.child.stderr_fd] {
    char tmp[4096];
    while (::read(fd, tmp, sizeof tmp) > 0) {
    }
  }).detach();
  std::string uri = *lsp::manager::uri_from_path(project().root);
  c.request("initialize", json{{"processId", ::getpid()}, {"rootUri", uri}, {"capabilities", json::object()}});
  c.send(json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}.dump());
  c.send(json{{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"}, {"params", did_open()}}.dump());
  const json params = direct_hover_params();
  for (int i = 0; i < 50; ++i) c.request("textDocument/hover", params);  // warm
  for (auto _ : state) {
    json h = c.request("textDocument/hover", params);
    if (h.is_null() || h["result"].is_null()) state.SkipWithError("no hover");
    benchmark::DoNotOptimize(h);
  }
  ::close(c.child.stdin_fd);
  ::killpg(c.child.pid, SIGKILL);
  int status = 0;
  ::waitpid(c.child.pid, &status, 0);
  ::close(c.child.stdout_fd);
}
BENCHMARK(DirectHover)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The answer typescript-language-server gives for a function used twice in each of 200 files.
const std::string& references_answer() {
  static const std::string body = [] {
    // The files exist, as they do for the command: their paths are resolved on the disk.
    fs::create_directories(project().root / "src");
    std::ofstream(project().root / "src" / "lib.ts") << "";
    for (int u = 0; u < 200; ++u) std::ofstream(project().root / "src" / fmt::format("user{:03}.ts", u)) << "";
    const std::string dir = "file://" + project().root.string() + "/src/";
    std::string b = R"({"jsonrpc":"2.0","id":7,"result":[)";
    for (int i = 0; i < 601; ++i) {
      if (i) b += ',';
      const int user = i == 0 ? -1 : (i - 1) / 3, k = i == 0 ? 0 : (i - 1) % 3;
      b += fmt::format(R"({{"uri":"{}{}","range":{{"start":{{"line":{},"character":{}}},"end":{{"line":{},"character":{}}}}}}})",
                       dir, user < 0 ? std::string("lib.ts") : fmt::format("user{:03}.ts", user), k ? 1 : 0,
                       9 * (k + 1), k ? 1 : 0, 9 * (k + 1) + 6);
    }
    return b + "]}";
  }();
  return body;
}

void ReferencesAsTree(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = lsp::classify_message(nlohmann::json::parse(references_answer()));
    auto& r = std::get<lsp::Response>(*msg);
    auto entries = lsp::position_request::location_entries(*r.result);
    if (!entries || entries->count != 601) state.SkipWithError("not 601 places");
  }
}
BENCHMARK(ReferencesAsTree)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ReferencesAsPlaces(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = lsp::decode_places_answer(references_answer());
    if (!answer) {
      state.SkipWithError("not read as places");
      break;
    }
    auto entries = lsp::position_request::location_entries(answer->places);
    if (entries.count != 601) state.SkipWithError("not 601 places");
  }
}
BENCHMARK(ReferencesAsPlaces)->Unit(benchmark::kMicrosecond)->UseRealTime();

class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        micros_[run.run_name.function_name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    auto q = micros_.find("QorClientHover"), d = micros_.find("DirectHover");
    if (q != micros_.end() && d != micros_.end() && d->second > 0)
      std::printf("\nhover round trip: qor client %.1f us, direct %.1f us, added %.1f us, ratio %.2fx\n", q->second,
                  d->second, q->second - d->second, q->second / d->second);
    auto t = micros_.find("ReferencesAsTree"), p = micros_.find("ReferencesAsPlaces");
    if (t != micros_.end() && p != micros_.end() && p->second > 0)
      std::printf("references answer to response text: as a tree %.1f us, as places %.1f us, ratio %.2fx\n", t->second,
                  p->second, t->second / p->second);
  }

 private:
  std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
