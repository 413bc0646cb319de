// The call-graph store following the project, on the C files of the Linux sources, through the
// context's own steps (main-thread time only):
//   Follow/Linux   one run of four phases over a mirror of the corpus's .c and .h files:
//       fresh_ms     the fresh build a first use starts (walk, build, install, open), the base of
//                    the ignore ratio;
//       restart_ms   a restart on the unchanged store: opening it and its catch-up, the
//                    whole-project refresh of a store found on disk (walk plus a stat per file);
//                    the goal is under 300 ms;
//       changed_ms   the same after 500 files changed, beside peer_ms, the incremental update of
//                    `cscope -b -q -k` over the same files after the same change, in the same run;
//                    changed_ratio = changed_ms / peer_ms, the goal at most 0.2 (5x faster);
//       ignore_ms    the corpus rebuild after a .qorignore edit; ignore_ratio = ignore_ms /
//                    fresh_ms, the goal within 1.2.
// The mirror is hard links (no data copied) under $QOR_BENCH_DIR (default /tmp); a changed file
// is unlinked and written anew, so the corpus itself is never touched. QOR_BENCH_FOLLOW_FILES
// limits the number of files (a quick check). Everything is removed after the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_context.h"
#include "bench_inputs.h"
#include "bench_peer.h"
#include "support/process.h"
#include "callgraph_store/module.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Clock;
using qor::bench::ms_since;

// The call-graph store's module of a context, and where that context's store is.
qor::callgraph_store::Module& store_of(qor::context::AppContext& c) { return c.module<qor::callgraph_store::Module>(); }
qor::callgraph_store::StoreSite site_of(qor::context::AppContext& c) { return qor::callgraph_store::Module::site(c.env()); }

constexpr std::size_t kChanged = 500;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return (env ? fs::path(env) : fs::temp_directory_path()) / "qor-callgraph-follow-bench";
}

// The corpus's C files hard-linked into `mirror`, at most QOR_BENCH_FOLLOW_FILES of them; the
// mirror's paths in corpus order.
std::vector<fs::path> make_mirror(const qor::bench::FileList& corpus, const fs::path& mirror) {
  std::size_t limit = corpus.files.size();
  if (const char* env = std::getenv("QOR_BENCH_FOLLOW_FILES")) limit = std::min<std::size_t>(limit, std::atoll(env));
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < limit; ++i) {
    const fs::path& src = corpus.files[i];
    const fs::path dst = mirror / fs::relative(src, corpus.root);
    fs::create_directories(dst.parent_path());
    std::error_code ec;
    fs::create_hard_link(src, dst, ec);
    if (ec) fs::copy_file(src, dst, ec);
    if (!ec) out.push_back(dst);
  }
  return out;
}

// Replaces the link by a new file with one more function: new content, new size, new time.
void change_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << text << "\nint qor_bench_follow_added(void) { return 0; }\n";
}

// A context configured on the mirror as a harness would, with nothing but the call graph running.
struct Bridge {
  Bridge(const fs::path& root, const fs::path& storage) {
    auto r = qor::bridge::dispatch(qor::bench::request("configure", {{"harness", "pi"},
                                                                     {"project_root", root.string()},
                                                                     {"storage_dir", storage.string()},
                                                                     {"search_index", false},
                                                                     {"semantic_search", false}}),
                                   ctx);
    ok = r.is_success;
  }
  // Opens the store on disk and waits for its catch-up, or builds it and waits for it.
  bool open() { return ctx.callgraph_store().kind == qor::callgraph_store::CallgraphStoreHandle::Kind::Ready; }
  qor::context::AppContext ctx;
  bool ok = false;
};

bool run_cscope(const fs::path& dir) {
  qor::process::Options o;
  o.timeout = std::chrono::minutes(30);  // a whole kernel tree, first build included
  o.cwd = dir;
  auto r = qor::process::run("cscope", {"-b", "-q", "-k", "-i", (dir / "files").string(), "-f",
                                        (dir / "cscope.out").string()}, o);
  return r && r->success();
}

void Follow(benchmark::State& state) {
  const auto corpus = qor::bench::list_source_files(qor::bench::linux_corpus(QOR_SOURCE_DIR), {".c", ".h"});
  if (corpus.files.empty()) {
    state.SkipWithError("no corpus: run scripts/linux_corpus (or set QOR_BENCH_CORPUS)");
    return;
  }
  ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", "1", 1);
  ::setenv("QOR_CALLGRAPH_BUILD_WAIT_MS", "86400000", 1);
  const fs::path dir = bench_dir(), mirror = dir / "linux", storage = dir / "store", peer = dir / "cscope";
  double fresh_ms = 0, restart_ms = 0, changed_ms = 0, peer_ms = 0, ignore_ms = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(peer);
    const std::vector<fs::path> mirrored = make_mirror(corpus, mirror);
    files = mirrored.size();
    {
      std::ofstream list(peer / "files");
      for (const auto& f : mirrored) list << '"' << f.native() << "\"\n";
    }
    if (!run_cscope(peer)) {
      state.SkipWithError("cscope failed");
      break;
    }

    {
      Bridge first(mirror, storage);
      const auto t0 = Clock::now();
      if (!first.ok || !first.open()) {
        state.SkipWithError("the fresh build failed");
        break;
      }
      fresh_ms = ms_since(t0);
    }
    {
      Bridge again(mirror, storage);
      const auto t0 = Clock::now();
      again.open();
      restart_ms = ms_since(t0);
    }

    // Every n-th file, so the changes spread over the tree as a pull's would.
    const std::size_t step = std::max<std::size_t>(1, mirrored.size() / kChanged);
    for (std::size_t i = 0, n = 0; i < mirrored.size() && n < kChanged; i += step, ++n) change_file(mirrored[i]);
    {
      Bridge again(mirror, storage);
      const auto t0 = Clock::now();
      again.open();
      changed_ms = ms_since(t0);

      const auto p0 = Clock::now();
      if (!run_cscope(peer)) {
        state.SkipWithError("cscope failed");
        break;
      }
      peer_ms = ms_since(p0);

      std::ofstream(mirror / ".qorignore") << "drivers/staging/\n";
      again.ctx.ignore.rebuild(again.ctx.project.root, again.ctx.project.git_common_dir);
      const auto i0 = Clock::now();
      store_of(again.ctx).keeper.ignore_rules_changed(site_of(again.ctx));
      store_of(again.ctx).keeper.wait_until_idle();
      ignore_ms = ms_since(i0);
    }
  }
  fs::remove_all(dir);
  state.counters["files"] = static_cast<double>(files);
  state.counters["fresh_ms"] = fresh_ms;
  state.counters["restart_ms"] = restart_ms;
  state.counters["changed_ms"] = changed_ms;
  state.counters["peer_ms"] = peer_ms;
  state.counters["changed_ratio"] = peer_ms > 0 ? changed_ms / peer_ms : 0;
  state.counters["ignore_ms"] = ignore_ms;
  state.counters["ignore_ratio"] = fresh_ms > 0 ? ignore_ms / fresh_ms : 0;
}

}  // namespace

BENCHMARK(Follow)->Name("Follow/Linux")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
