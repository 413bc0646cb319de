// The project walk over a large generated tree, beside the two tools it is compared with:
//   ProjectWalk    ignore::project_walker + collect_walk_files (every file kept)
//   IgnoreMatcher  building the single-path matcher (a walk that also reads hidden directories)
//   GitLsFiles     `git ls-files -co --exclude-standard` on the same tree (tracked + untracked)
//   Find           `find <root> -type f`, which reads no ignore file at all
// The tree: a git repository of about 100,000 files in 1,000 directories (QOR_BENCH_WALK_FILES
// changes the count), a root .gitignore with a few patterns, nested .gitignore files, an ignored
// build directory and a .qorignore. Half of the files are committed so git has an index to use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ignore/matcher.h"
#include "ignore/project_walk.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

void run_or_throw(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args) {
  qor::process::Options o;
  o.cwd = cwd;
  o.timeout = std::chrono::minutes(10);
  auto r = qor::process::run(program, args, o);
  if (!r || !r->success()) throw std::runtime_error(program + " failed: " + (r ? r->err : r.error().message));
}

class Tree {
 public:
  Tree() {
    std::size_t files = 100000;
    if (const char* n = std::getenv("QOR_BENCH_WALK_FILES")) files = std::stoul(n);
    std::string tmpl = (fs::temp_directory_path() / "qor-walk-bench-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    run_or_throw(root_, "git", {"init", "-q", "."});
    std::ofstream(root_ / ".gitignore") << "*.log\n/build/\ntmp*/\n!keep.log\n";
    std::ofstream(root_ / ".qorignore") << "secret/\n";
    const char* exts[] = {".rs", ".ts", ".py", ".txt", ".log"};
    std::size_t per_dir = 100;
    for (std::size_t i = 0; i * per_dir < files; ++i) {
      fs::path dir = root_ / ("d" + std::to_string(i / 100)) / ("e" + std::to_string(i / 10 % 10)) /
                     ("f" + std::to_string(i % 10));
      fs::create_directories(dir);
      if (i % 50 == 0) std::ofstream(dir / ".gitignore") << "*.tmp\n!important.tmp\n/local.txt\n";
      for (std::size_t j = 0; j < per_dir && i * per_dir + j < files; ++j)
        std::ofstream(dir / ("file" + std::to_string(j) + exts[j % 5])) << j;
    }
    fs::create_directories(root_ / "build");
    for (int j = 0; j < 1000; ++j) std::ofstream(root_ / "build" / ("o" + std::to_string(j) + ".o")) << j;
    run_or_throw(root_, "git", {"-c", "user.name=b", "-c", "user.email=b@b", "add", "d0", "d1", "d2", "d3", "d4"});
    run_or_throw(root_, "git", {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "half"});
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Tree& tree() {
  static Tree t;
  return t;
}

void ProjectWalk(benchmark::State& state) {
  const auto& root = tree().root();
  std::size_t n = 0;
  for (auto _ : state) {
    auto files = qor::ignore::collect_walk_files(qor::ignore::project_walker(root),
                                                         [](std::string_view) { return true; });
    n = files.size();
    benchmark::DoNotOptimize(files.data());
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(ProjectWalk)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void IgnoreMatcherBuild(benchmark::State& state) {
  const auto& root = tree().root();
  for (auto _ : state) {
    qor::ignore::IgnoreMatcher::Sources s;
    s.project_root = root;
    auto m = qor::ignore::IgnoreMatcher::build(s);
    benchmark::DoNotOptimize(m.get());
  }
}
BENCHMARK(IgnoreMatcherBuild)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void RunTool(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  const auto& root = tree().root();
  qor::process::Options o;
  o.cwd = root;
  o.timeout = std::chrono::minutes(5);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto r = qor::process::run(program, args, o);
    if (!r || !r->success()) {
      state.SkipWithError((program + " failed").c_str());
      return;
    }
    lines = static_cast<std::size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
  }
  state.counters["files"] = static_cast<double>(lines);
}

void GitLsFiles(benchmark::State& state) { RunTool(state, "git", {"ls-files", "-co", "--exclude-standard"}); }
BENCHMARK(GitLsFiles)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void Find(benchmark::State& state) { RunTool(state, "find", {tree().root().string(), "-type", "f"}); }
BENCHMARK(Find)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
