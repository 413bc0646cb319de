// JavaScript and TypeScript module resolution beside the TypeScript compiler's own
// (ts.resolveModuleName, moduleResolution "bundler", with its resolution cache), on the same
// (directory, specifier) pairs in the same run, both warm (ours under one ProbeScope for the warm
// and the timed pass, as the peer shares one resolution cache between them):
//   ResolveMonorepo   a generated npm workspace of 5,000 packages (QOR_BENCH_JS_PACKAGES changes
//                     the count): relative imports, workspace packages with "exports" patterns, a
//                     tsconfig path alias
//   ResolveTools      every import and require specifier of the tools manifest's packages
//   EntryPoints       collect_entry_point_files on the monorepo beside `find -name package.json`,
//                     the floor for any walk that has to find the manifests
// Counters: ours_ms and peer_ms per pass over all pairs, ratio = ours / peer (below 1: faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_peer.h"
#include "callgraph/entry_points.h"
#include "callgraph/resolution_cache.h"
#include "callgraph/resolve_js_import.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class Monorepo {
 public:
  Monorepo() {
    std::size_t packages = 5000;
    if (const char* n = std::getenv("QOR_BENCH_JS_PACKAGES")) packages = std::stoul(n);
    std::string tmpl = (fs::temp_directory_path() / "qor-js-resolve-bench-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    std::ofstream(root_ / "package.json") << R"({"name":"mono","private":true,"workspaces":["packages/*"]})";
    std::ofstream(root_ / "tsconfig.json") << R"({"compilerOptions":{"baseUrl":".","paths":{"~/*":["./shared/*"]}}})";
    fs::create_directories(root_ / "shared");
    std::ofstream(root_ / "shared" / "log.ts") << "export const log = 1;\n";
    for (std::size_t i = 0; i < packages; ++i) {
      const std::string name = "p" + std::to_string(i);
      fs::path dir = root_ / "packages" / name;
      fs::create_directories(dir / "src");
      std::ofstream(dir / "package.json")
          << R"({"name":"@mono/)" << name
          << R"(","exports":{".":{"types":"./dist/index.d.ts","import":"./dist/index.js"},"./*":"./dist/*.js"}})";
      std::ofstream(dir / "src" / "index.ts") << "export * from './util';\n";
      std::ofstream(dir / "src" / "util.ts") << "export const u = 1;\n";
      const std::string from = (dir / "src").string();
      pairs_.emplace_back(from, "./util");
      pairs_.emplace_back(from, "@mono/p" + std::to_string((i + 1) % packages));
      pairs_.emplace_back(from, "@mono/p" + std::to_string((i + 7) % packages) + "/util");
      pairs_.emplace_back(from, "~/log");
    }
  }
  ~Monorepo() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const Pairs& pairs() const { return pairs_; }

 private:
  fs::path root_;
  Pairs pairs_;
};

const Monorepo& monorepo() {
  static Monorepo m;
  return m;
}

// Import and require specifiers of the tools' JavaScript and TypeScript files (files over 1 MB,
// bundles mostly, are left out).
Pairs tool_pairs() {
  Pairs pairs;
  const fs::path modules = fs::path(QOR_SOURCE_DIR) / "tools" / "node_modules";
  const std::regex spec(R"((?:from\s*|require\(\s*|import\(\s*)['"]([^'"\n]+)['"])");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    if (ext != ".js" && ext != ".mjs" && ext != ".cjs" && ext != ".ts" && ext != ".mts") continue;
    if (it->file_size() > (1 << 20)) continue;
    std::ifstream in(it->path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), spec), e; m != e; ++m) {
      pairs.emplace_back(it->path().parent_path().string(), (*m)[1].str());
    }
  }
  return pairs;
}

void write_pairs(const fs::path& file, const Pairs& pairs) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& [dir, spec] : pairs) j.push_back({dir, spec});
  std::ofstream(file) << j.dump();
}

// One warm pass of the peer over the pairs file, timed inside node so start-up does not count.
double peer_pass_ms(const fs::path& pairs_file) {
  qor::process::Options o;
  o.timeout = std::chrono::minutes(10);
  auto r = qor::process::run("node", {std::string(QOR_SOURCE_DIR) + "/bench/js_resolve_peer.js",
                                      std::string(QOR_SOURCE_DIR) + "/tools/node_modules", pairs_file.string()},
                             o);
  if (!r || !r->success()) throw std::runtime_error("peer failed: " + (r ? r->err : r.error().message));
  return std::stod(r->out);
}

void resolve_all(const Pairs& pairs, std::size_t& found) {
  found = 0;
  for (const auto& [dir, spec] : pairs) {
    if (qor::callgraph::resolve_js_import(dir, spec)) ++found;
  }
}

void run_resolution(benchmark::State& state, const Pairs& pairs, const std::string& tag) {
  const fs::path pairs_file = fs::temp_directory_path() / ("qor-js-resolve-pairs-" + tag + ".json");
  write_pairs(pairs_file, pairs);
  qor::bench::PeerTiming timing;
  std::size_t found = 0;
  // One run of resolutions shares what the file system answered, as the peer's passes share its
  // resolution cache.
  qor::callgraph::ProbeCache probes;
  qor::callgraph::ProbeScope scope(probes);
  resolve_all(pairs, found);  // warm: the caches are filled once, as the peer's is
  for (auto _ : state) {
    const auto t0 = qor::bench::Clock::now();
    resolve_all(pairs, found);
    timing.ours += qor::bench::ms_since(t0);
    timing.peer += peer_pass_ms(pairs_file);
    ++timing.n;
  }
  fs::remove(pairs_file);
  timing.report(state);
  state.counters["pairs"] = static_cast<double>(pairs.size());
  state.counters["found"] = static_cast<double>(found);
}

void ResolveMonorepo(benchmark::State& state) { run_resolution(state, monorepo().pairs(), "mono"); }
BENCHMARK(ResolveMonorepo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ResolveTools(benchmark::State& state) {
  static const Pairs pairs = tool_pairs();
  run_resolution(state, pairs, "tools");
}
BENCHMARK(ResolveTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void EntryPoints(benchmark::State& state) {
  const fs::path& root = monorepo().root();
  qor::bench::PeerTiming timing;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto t0 = qor::bench::Clock::now();
    auto got = qor::callgraph::collect_entry_point_files(root);
    timing.ours += qor::bench::ms_since(t0);
    entries = got.entry_files.size();
    if (!qor::bench::run_peer(timing, "find", {root.string(), "-name", "package.json"})) {
      state.SkipWithError("find failed");
      return;
    }
    ++timing.n;
  }
  timing.report(state);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(EntryPoints)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
