// The application context's own rules: the inspection pool's size and thread names, the harness
// directory before and after a harness is set, and the symbol-cache generation on clear.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "context/context.h"
#include "inspect/worker_pool.h"
#include "storage/cache_root.h"

namespace qor::context {
namespace {

// Checks how many threads the inspection pool gets, that its jobs finish before it is gone, and
// how AppContext derives the harness directory and advances the symbol cache's generation.
TEST(InspectPool, SizeFollowsProcessors) {
  // The expected sizes are half the processors rounded up, held between 1 and 8: 5 gives 3, 0
  // still gives 1, and 64 stops at 8.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 3}, {16, 8}, {64, 8}};
  for (auto [cpus, threads] : cases) EXPECT_EQ(inspect::pool_size_for(cpus), threads) << cpus;
}

// Reads the names from Linux's /proc, one directory per thread; the dot entries are not threads.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(InspectPool, NamedThreadsRunEveryJobBeforeJoining) {
  // Declared outside the block because the jobs hold a reference to it until the pool's destructor
  // has run them and joined its threads.
  std::atomic<int> done{0};
  {
    inspect::WorkerPool pool(3);
    auto names = thread_names();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(names.count("qor-inspect-" + std::to_string(i))) << i;
    for (int i = 0; i < 100; ++i) pool.submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(AppContext, HarnessDirectoryNeedsAHarness) {
  AppContext ctx;
  EXPECT_THROW(ctx.harness_storage_dir(), std::logic_error);
  ctx.project.harness = config::Harness::Pi;
  EXPECT_EQ(ctx.harness_storage_dir(), storage::default_cache_root(std::nullopt) / "pi");
  // A configured directory replaces the default root, but the harness name is still appended.
  ctx.config.storage_dir = "/srv/qor";
  EXPECT_EQ(ctx.harness_storage_dir(), std::filesystem::path("/srv/qor/pi"));
}

TEST(AppContext, ClearSymbolCacheReturnsTheNextGeneration) {
  AppContext ctx;
  EXPECT_EQ(ctx.symbol_cache.get(), ctx.parser.symbol_cache().get());  // one cache, shared
  auto before = ctx.symbol_cache->generation();
  EXPECT_EQ(ctx.clear_symbol_cache(), before + 1);
  EXPECT_EQ(ctx.clear_symbol_cache(), before + 2);
}

}  // namespace
}  // namespace qor::context
