// The project file watcher over a generated project of 20,000 source files in 200 directories,
// beside a node_modules tree of 20,000 files in 2,000 directories and an ignored directory tree:
//   WatchSetup/filtered    the notifier's recursive watch with the project's directory filter
//   WatchSetup/unfiltered  the same without the filter: what a plain recursive watch costs
//   ChangePropagation      a file written until its symbol-cache entry is gone: inotify, the
//                          watcher's channel and the idle tick, polled without pause (the bridge
//                          runs a tick every 250 ms at most)
// Counter: the inotify watches each setup holds. (The idle bridge's CPU: qor_idle_cpu_bench.)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "context/context.h"
#include "fs_watch/module.h"
#include "fs_watch/project_watch.h"
#include "ignore/matcher.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "qor-watch-bench-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    auto r = qor::process::run("git", {"init", "-q", root_.string()});
    if (!r || !r->success()) throw std::runtime_error("git init failed");
    std::ofstream(root_ / ".gitignore") << "gen/\n";
    fill("src", 200, 100, ".ts");
    fill("node_modules/pkg", 2000, 10, ".js");
    fill("gen", 500, 4, ".ts");
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  void fill(const std::string& top, int dirs, int files, const char* ext) {
    for (int d = 0; d < dirs; ++d) {
      fs::path dir = root_ / top / ("m" + std::to_string(d / 20)) / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ext)) << "export const x = 1;\n";
    }
  }
  fs::path root_;
};

Project& project() {
  static Project p;
  return p;
}

void WatchSetup(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  const fs::path& root = project().root();
  auto matcher = qor::ignore::IgnoreMatcher::build({root, std::nullopt, std::nullopt});
  std::size_t watches = 0;
  for (auto _ : state) {
    qor::fs_watch::Options options;
    if (filtered) options.watch_dir = qor::fs_watch::project_watch_filter(matcher);
    auto n = qor::fs_watch::Notifier::create([](qor::fs_watch::Result) {}, options);
    if (!n) throw std::runtime_error(n.error());
    if (auto r = (*n)->watch(root, true); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    watches = (*n)->watch_count();
  }
  state.counters["watches"] = static_cast<double>(watches);
}
BENCHMARK(WatchSetup)->ArgName("filtered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void ChangePropagation(benchmark::State& state) {
  const fs::path& root = project().root();
  qor::context::AppContext ctx;
  ctx.config.project_root = root;
  ctx.project.root = root;
  ctx.ignore.rebuild(ctx.project.root, ctx.project.git_common_dir);
  qor::fs_watch::ProjectWatcher& watcher = ctx.module<qor::fs_watch::Module>().watcher;
  qor::fs_watch::start_file_watcher(watcher, root, std::nullopt, ctx.ignore.matcher());
  // The bridge's idle tick: the watcher's drain hands the changes to every module.
  const auto tick = [&ctx] {
    qor::module::Env env = ctx.env();
    ctx.modules.tick(env);
  };
  const fs::path file = root / "src/m3/d70/f7.ts";
  auto cached = [&] {
    return ctx.symbol_cache->with_read(
        [&](const qor::parser::SymbolCache::State& s) { return s.entries.contains(file.native()); });
  };
  auto put = [&] {
    ctx.symbol_cache->with_write([&](qor::parser::SymbolCache::State& s) {
      s.entries[file.native()] = {std::make_shared<const std::vector<qor::parser::Symbol>>(), {}};
    });
  };
  // Until the watcher's watches are in place, writes go unseen: wait for the first one seen.
  for (bool seen = false; !seen;) {
    put();
    std::ofstream(file) << "export const x = 0;\n";
    for (int i = 0; i < 200 && !seen; ++i) {
      tick();
      seen = !cached();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    put();
    state.ResumeTiming();
    std::ofstream(file) << "export const x = " << ++n << ";\n";
    while (cached()) tick();
  }
  watcher.stop();
}
BENCHMARK(ChangePropagation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
