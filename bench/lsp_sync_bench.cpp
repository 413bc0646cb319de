// Language servers after a write, in process.
//
// WriteToDiagnosticsTs50: a 50-file TypeScript project under typescript-language-server; each
// iteration writes one file (alternately breaking and fixing a type) and measures the time until
// qor's post-edit wait returns the server's verdict on the new text, against a bare client on the
// same server that sends the same didChange and reads events until the file's next publication.
// The ratio is what qor's wait adds to the server's own time.
//
// IdleTickCpuThreeServers: clangd, typescript-language-server and the scripted fake running; the
// idle tick's language-server step (drain the event channel) every 250 ms for 5 s, measuring the
// CPU time of this process (reader threads included, servers excluded) per tick and as a share of
// one core. The goal is under 1%.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_lsp.h"
#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using namespace std::chrono_literals;

using bench::kTools;
const fs::path kFake = fs::path(QOR_SOURCE_DIR) / "tests" / "fixtures" / "lsp" / "fake_server.py";

std::string module_text(int i, bool broken) {
  std::string s = i > 0 ? "import { v" + std::to_string(i - 1) + " } from \"./m" + std::to_string(i - 1) + "\";\n" : "";
  s += "export const v" + std::to_string(i) + ": number = " + (i > 0 ? "v" + std::to_string(i - 1) : "1") + ";\n";
  if (broken) s += "export const bad: string = v" + std::to_string(i) + ";\n";
  return s;
}

fs::path make_ts_project() {
  char tmpl[] = "/tmp/qor-lsp-sync-bench-XXXXXX";
  fs::path root = fs::canonical(::mkdtemp(tmpl));
  std::ofstream(root / "tsconfig.json") << R"({"compilerOptions": {"strict": true}})";
  for (int i = 0; i < 50; ++i) std::ofstream(root / ("m" + std::to_string(i) + ".ts")) << module_text(i, false);
  return root;
}

void WriteToDiagnosticsTs50(benchmark::State& state) {
  if (!fs::exists(kTools / "typescript-language-server")) {
    state.SkipWithError("typescript-language-server not installed (scripts/bootstrap)");
    return;
  }
  const fs::path root = make_ts_project();
  const fs::path file = root / "m25.ts";
  const config::Config cfg = bench::lsp_config_for(root);
  lsp::manager::LspManager manager(std::make_shared<lsp::manager::ChildRegistry>());
  // Warm up: the server loads the project on the first file.
  (void)lsp::manager::wait_for_post_edit_diagnostics(manager, file, module_text(25, false), cfg, 30s);
  const auto key = manager.clients.begin()->first;
  const std::string uri = *lsp::manager::uri_from_path(file);

  double qor_ms = 0, direct_ms = 0;
  int n = 0;
  bool broken = false;
  for (auto _ : state) {
    broken = !broken;
    std::string text = module_text(25, broken);
    std::ofstream(file, std::ios::trunc) << text;
    auto t0 = std::chrono::steady_clock::now();
    auto r = lsp::manager::wait_for_post_edit_diagnostics(manager, file, text, cfg, 30s);
    auto t1 = std::chrono::steady_clock::now();
    if (!r || !r->pending_servers.empty() || r->diagnostics.empty() != !broken) {
      state.SkipWithError("no verdict on the new text");
      break;
    }
    qor_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();

    // The bare client: the same change, then the file's next publication.
    broken = !broken;
    text = module_text(25, broken);
    std::ofstream(file, std::ios::trunc) << text;
    auto& doc = manager.open_documents[key].at(file);
    t0 = std::chrono::steady_clock::now();
    (void)lsp::manager::send_did_change(*manager.clients.at(key), uri, ++doc.version, text);
    for (bool seen = false; !seen;) {
      std::optional<lsp::client::LspEvent> ev;
      if (manager.event_receiver.recv_until(std::chrono::steady_clock::now() + 30s, ev) != RecvStatus::Value) break;
      auto stored = lsp::manager::handle_publish_diagnostics(manager, *ev);
      seen = stored && *stored == file;
    }
    t1 = std::chrono::steady_clock::now();
    direct_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++n;
  }
  if (n) {
    state.counters["qor_ms"] = qor_ms / n;
    state.counters["direct_ms"] = direct_ms / n;
    state.counters["ratio"] = qor_ms / direct_ms;
  }
  lsp::manager::shutdown_all(manager);
  fs::remove_all(root);
}
BENCHMARK(WriteToDiagnosticsTs50)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void IdleTickCpuThreeServers(benchmark::State& state) {
  if (!fs::exists(kTools / "typescript-language-server")) {
    state.SkipWithError("typescript-language-server not installed (scripts/bootstrap)");
    return;
  }
  const fs::path root = make_ts_project();
  std::ofstream(root / "compile_flags.txt") << "";
  std::ofstream(root / "main.cpp") << "int main() { return 0; }\n";
  std::ofstream(root / "fake.root") << "";
  std::ofstream(root / "a.fk") << "x\n";
  config::Config cfg = bench::lsp_config_for(root);
  config::LspServerConfig fake;
  fake.id = "fake";
  fake.extensions = {"fk"};
  fake.binary = "/usr/bin/python3";
  fake.args = {kFake.string(), "publish"};
  fake.root_markers = {"fake.root"};
  cfg.lsp_servers = {fake};
  lsp::manager::LspManager manager(std::make_shared<lsp::manager::ChildRegistry>());
  for (const char* f : {"m0.ts", "main.cpp", "a.fk"}) (void)lsp::manager::ensure_file_open(manager, root / f, cfg);
  std::this_thread::sleep_for(3s);  // let the servers finish loading
  lsp::manager::drain_events(manager);

  for (auto _ : state) {
    const double before = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int ticks = 0;
    while (std::chrono::steady_clock::now() - t0 < 5s) {
      std::this_thread::sleep_for(250ms);
      lsp::manager::drain_events(manager);
      ++ticks;
    }
    const double cpu = cpu_seconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["servers"] = static_cast<double>(manager.clients.size());
    state.counters["cpu_us_per_tick"] = cpu * 1e6 / ticks;
    state.counters["core_percent"] = cpu / wall * 100.0;
  }
  lsp::manager::shutdown_all(manager);
  fs::remove_all(root);
}
BENCHMARK(IdleTickCpuThreeServers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
