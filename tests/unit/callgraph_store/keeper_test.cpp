// The store keeper's order of work: changes that come while a cold build runs are held and reach
// its store before anyone is served it; a reset for another project drops the old project's queued
// jobs and retry set; the worker's lines carry the tag of the thread that queued their job.
#include "callgraph_store/keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge_test_support.h"
#include "callgraph_store/callgraph_store_test_support.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/refresh.h"
#include "db/sqlite.h"
#include "storage/project_key.h"
#include "storage_test_support.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using Kind = CallgraphStoreHandle::Kind;
using qor::test::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  qor::test::write_file(path, text);
}

class StoreKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(root_ / "src" / "main.c", "int helper(void) { return 1; }\n"); }

  StoreSite site(log_ctx::Tag log_tag = std::nullopt) const {
    return {root_.path(), storage_ / "callgraph", false, std::nullopt, std::move(log_tag)};
  }
  std::string key() const { return storage::project_cache_key(root_.path()); }

  // A ready, empty generation on disk, as another process's build leaves it; the keeper opens it
  // and brings it up to date with the project's files.
  StoreHandle open_from_disk(StoreKeeper& keeper) {
    const std::string generation = generation_name(key(), 1, 99999);
    if (!fs::exists(site().dir / generation)) {
      fs::create_directories(site().dir);
      test::make_ready_file(root_.path(), site().dir / generation);
      EXPECT_TRUE(install_pointer(site().dir, key(), generation));
    }
    CallgraphStoreHandle handle = keeper.request(site(), 60000);
    EXPECT_EQ(handle.kind, Kind::Ready);
    return handle.store;
  }

  // Runs idle ticks until the build and the refresh of what it held are over (bounded: a hang fails).
  void finish_build(StoreKeeper& keeper) {
    for (int i = 0; i < 12000 && keeper.building(); ++i) {
      keeper.collect(site());
      if (keeper.building()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(keeper.building()) << "the cold build never finished";
  }

  static std::size_t nodes_named(CallgraphStore& store, const std::string& file, const std::string& name) {
    auto nodes = nodes_in_file_by_name(store, file, name);
    EXPECT_TRUE(nodes) << nodes.error().message();
    return nodes ? nodes->size() : 0;
  }

  TempDir root_;
  TempDir storage_;
};

// The held files lie in a directory the project's rules ignore, so the build's walk never reads
// them, however early or late it runs: only the hand-over of the held changes brings them in.
TEST_F(StoreKeeperTest, ChangesDuringABuildAreHeldAndReachItsStoreBeforeItIsServed) {
  write_file(root_ / ".qorignore", "late/\n");
  write_file(root_ / "late" / "b.c", "int late_b(void) { return 2; }\n");
  write_file(root_ / "late" / "a.c", "int late_a(void) { return 3; }\n");
  fs::create_directories(site().dir);
  qor::test::LockHolder other(site().dir / build_lock_name(key()), 5000);
  ASSERT_EQ(other.next_line(), "acquired");

  StoreKeeper keeper;
  ASSERT_EQ(keeper.request(site(), std::nullopt).kind, Kind::Building);
  keeper.files_changed(site(), {root_ / "late" / "b.c", root_ / "late" / "a.c", root_ / "README"});
  EXPECT_EQ(keeper.held_changes(), (std::vector<fs::path>{root_ / "late" / "a.c", root_ / "late" / "b.c"}));
  EXPECT_FALSE(keeper.store());
  ASSERT_EQ(other.release(), 0);

  finish_build(keeper);
  EXPECT_TRUE(keeper.held_changes().empty());
  CallgraphStoreHandle handle = keeper.request(site(), std::nullopt);
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(nodes_named(*handle.store, "late/a.c", "late_a"), 1u);
  EXPECT_EQ(nodes_named(*handle.store, "late/b.c", "late_b"), 1u);
  EXPECT_EQ(nodes_named(*handle.store, "src/main.c", "helper"), 1u);
}

// The worker is held up on the store's lock while two saves are queued; then, in one case, a
// configure of another project comes. Whatever the first job had begun, the second then never runs.
TEST_F(StoreKeeperTest, AResetDropsTheOldProjectsQueuedWork) {
  const struct {
    const char* name;
    bool reset;
    std::size_t second_nodes;
  } cases[] = {{"no configure: both run", false, 1u}, {"a configure: the second is dropped", true, 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keeper = std::make_unique<StoreKeeper>();
    StoreHandle store = open_from_disk(*keeper);
    ASSERT_TRUE(store);
    // Saved once the store is open: only the queued jobs bring them in.
    write_file(root_ / "src" / "first.c", std::string("int first(void) { return 4; }\n// ") + c.name + "\n");
    write_file(root_ / "src" / "second.c", std::string("int second(void) { return 5; }\n// ") + c.name + "\n");
    {
      auto held = store->lock();
      keeper->files_changed(site(), {root_ / "src" / "first.c"});
      keeper->files_changed(site(), {root_ / "src" / "second.c"});
      if (c.reset) keeper->reset(/*same_root=*/false);
    }
    if (!c.reset) keeper->wait_until_idle();
    keeper.reset();  // joins the workers after the job each was running
    EXPECT_EQ(nodes_named(*store, "src/second.c", "second"), c.second_nodes);
    // Forgotten for the next case.
    fs::remove(root_ / "src" / "second.c");
    ASSERT_TRUE(refresh_files(*store, {root_ / "src" / "second.c"}));
  }
}

// A refresh that fails logs from the worker thread under the tag the queuing thread's lines
// carried, and keeps its paths for the next refresh of the same project only.
TEST_F(StoreKeeperTest, AFailedRefreshLogsUnderTheQueuingTagAndIsRetriedWithinItsProject) {
  StoreKeeper keeper;
  StoreHandle store = open_from_disk(keeper);
  ASSERT_TRUE(store);
  {
    auto conn = db::Connection::open(store->path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE meta SET v = '0' WHERE k = 'ready'"));
  }
  qor::test::LogCapture logs("warn");
  const fs::path main_c = root_ / "src" / "main.c";
  keeper.files_changed(site("ses_tagged"), {main_c});
  keeper.wait_until_idle();
  EXPECT_TRUE(logs.any_contains("[ses_tagged] callgraph store refresh failed: callgraph store unavailable: "))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(keeper.retry_paths(), std::set<fs::path>{main_c});
  keeper.reset(/*same_root=*/false);
  EXPECT_TRUE(keeper.retry_paths().empty());
}

}  // namespace
}  // namespace qor::callgraph_store
