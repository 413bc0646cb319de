// The context's handle on the project's call-graph store: opening a store on disk, the background
// cold build and its outcomes, the rebuild after a configure, a generation another process
// installed, the read-only road of a linked worktree, two processes building one project, and the
// store following the files: a failed refresh retried, an ignore-rule change during a build.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "bridge_test_support.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/callgraph_store_test_support.h"
#include "callgraph_store/install.h"
#include "callgraph_store/keys.h"
#include "db/sqlite.h"
#include "parser/file_stamp.h"
#include "context/context.h"
#include "db/sqlite.h"
#include "format/format_test_support.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "storage_test_support.h"
#include "callgraph_store/module.h"

namespace qor::context {
namespace {

namespace fs = std::filesystem;
using callgraph_store::CallgraphStoreHandle;
using Kind = CallgraphStoreHandle::Kind;
using qor::test::ScopedEnv;
using qor::test::TempDir;

// The call-graph store's module of a context, and where that context's store is.
qor::callgraph_store::Module& store_of(qor::context::AppContext& c) { return c.module<qor::callgraph_store::Module>(); }
qor::callgraph_store::StoreSite site_of(qor::context::AppContext& c) { return qor::callgraph_store::Module::site(c.env()); }

std::set<std::string> generations(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".g") != std::string::npos && name.ends_with(".sqlite")) out.insert(name);
  }
  return out;
}

class CallgraphStoreHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "src");
    qor::test::write_file(root_ / "src" / "main.c", "int helper(void) { return 1; }\nint main(void) { return helper(); }\n");
    point_at(ctx_, root_.path(), storage_.path());
  }

  static void point_at(AppContext& ctx, const fs::path& root, const fs::path& storage) {
    ctx.project.root = root;
    ctx.config.project_root = root;
    ctx.config.storage_dir = storage;
  }
  fs::path dir() const { return storage::callgraph_store_dir(ctx_.storage_root(), ctx_.project.harness); }
  std::string key() const { return storage::project_cache_key(root_.path()); }

  // Runs idle ticks until the running build has reported (bounded, so a hang fails the test).
  static void finish_build(AppContext& ctx) {
    for (int i = 0; i < 12000 && store_of(ctx).keeper.building(); ++i) {
      store_of(ctx).collect_build(ctx.env());
      if (store_of(ctx).keeper.building()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(store_of(ctx).keeper.building()) << "the cold build never reported";
  }

  // The build lock's path, its directory created, for another process to hold.
  fs::path build_lock() const {
    fs::create_directories(dir());
    return dir() / callgraph_store::build_lock_name(key());
  }

  // Starts a build that has walked the project and now waits for the lock `other` holds.
  void start_build_behind(qor::test::LockHolder& other) {
    ASSERT_EQ(other.next_line(), "acquired");
    ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
    ASSERT_EQ(ctx_.callgraph_store().kind, Kind::Building);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // A generation installed the way another process's build leaves it.
  std::string install_elsewhere(std::uint64_t time_ns) {
    fs::create_directories(dir());
    const std::string generation = callgraph_store::generation_name(key(), time_ns, 99999);
    callgraph_store::test::make_ready_file(root_.path(), dir() / generation);
    EXPECT_TRUE(callgraph_store::install_pointer(dir(), key(), generation));
    return generation;
  }

  TempDir root_;
  TempDir storage_;
  AppContext ctx_;
};

TEST_F(CallgraphStoreHandleTest, NoRootIsUnavailable) {
  AppContext ctx;
  EXPECT_EQ(ctx.callgraph_store().kind, Kind::Unavailable);
  EXPECT_FALSE(store_of(ctx).keeper.building());
}

TEST_F(CallgraphStoreHandleTest, NoStoreStartsOneBuildAndTheTickInstallsIt) {
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
  EXPECT_EQ(ctx_.callgraph_store().kind, Kind::Building);
  EXPECT_EQ(ctx_.callgraph_store().kind, Kind::Building);  // while it runs: no second build
  finish_build(ctx_);
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(generations(dir()).size(), 1u);
  EXPECT_EQ(handle.store->identity(), callgraph_store::read_current_pointer(dir(), key()));
  // Asked again, the same open store: nothing is reopened or rebuilt.
  EXPECT_EQ(ctx_.callgraph_store().store, handle.store);
}

TEST_F(CallgraphStoreHandleTest, TheWaitVariable) {
  struct Case {
    std::optional<std::string> value;
    Kind want;
  };
  const Case cases[] = {{"60000", Kind::Ready}, {"+60000", Kind::Ready}, {"abc", Kind::Building},
                        {"-5", Kind::Building}, {"0", Kind::Building},   {"+", Kind::Building},
                        {"99999999999999999999999", Kind::Building}, {std::nullopt, Kind::Building}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempDir storage;
    AppContext ctx;
    point_at(ctx, root_.path(), storage.path());
    ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", c.value);
    auto handle = ctx.callgraph_store();
    EXPECT_EQ(handle.kind, c.want);
    if (c.want == Kind::Ready) {
      ASSERT_TRUE(handle.store);
      EXPECT_FALSE(store_of(ctx).keeper.building());
    }
    finish_build(ctx);  // the build must not outlive its storage directory
  }
}

TEST_F(CallgraphStoreHandleTest, AFailedBuildIsReportedOnceThenANewBuildStarts) {
  // The store directory cannot be created below a regular file.
  qor::test::write_file(storage_ / "blocked", "x");
  ctx_.config.storage_dir = storage_ / "blocked";
  {
    qor::test::LogCapture logs("warn");
    ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
    auto failed = ctx_.callgraph_store();
    ASSERT_EQ(failed.kind, Kind::Error);
    EXPECT_NE(failed.error->message().find("I/O error: "), std::string::npos) << failed.error->message();
    EXPECT_TRUE(logs.any_contains("callgraph store cold build failed: I/O error: "));
  }
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
  EXPECT_EQ(ctx_.callgraph_store().kind, Kind::Building);
  EXPECT_TRUE(store_of(ctx_).keeper.building());
  // A build nobody waited for fails the same way: the tick keeps its error for the next request.
  finish_build(ctx_);
  auto failed = ctx_.callgraph_store();
  ASSERT_EQ(failed.kind, Kind::Error);
  EXPECT_NE(failed.error->message().find("I/O error: "), std::string::npos);
  EXPECT_EQ(ctx_.callgraph_store().kind, Kind::Building);
  finish_build(ctx_);
}

TEST_F(CallgraphStoreHandleTest, ConfigureAgainRebuildsForTheSameRootAndDropsForAnother) {
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
  const std::string first = install_elsewhere(1);
  auto opened = ctx_.callgraph_store();
  ASSERT_EQ(opened.kind, Kind::Ready);
  EXPECT_EQ(opened.store->identity(), first);

  store_of(ctx_).keeper.reset(/*same_root=*/false);
  EXPECT_FALSE(store_of(ctx_).keeper.store());
  auto reopened = ctx_.callgraph_store();  // another root: the store on disk is opened, not rebuilt
  ASSERT_EQ(reopened.kind, Kind::Ready);
  EXPECT_EQ(reopened.store->identity(), first);

  store_of(ctx_).keeper.reset(/*same_root=*/true);
  auto rebuilt = ctx_.callgraph_store();
  ASSERT_EQ(rebuilt.kind, Kind::Ready);
  ASSERT_TRUE(rebuilt.store->identity());
  EXPECT_NE(*rebuilt.store->identity(), first);
  EXPECT_EQ(callgraph_store::read_current_pointer(dir(), key()), rebuilt.store->identity());
  EXPECT_FALSE(store_of(ctx_).keeper.rebuild_requested());
}

TEST_F(CallgraphStoreHandleTest, AGenerationInstalledByAnotherProcessIsReopened) {
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
  const std::string first = install_elsewhere(1);
  ASSERT_EQ(ctx_.callgraph_store().store->identity(), first);
  const std::string second = install_elsewhere(2);
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(handle.store->identity(), second);
}

// Another bridge holds the build lock: this one's build waits for it, then opens what the other
// built instead of building again.
TEST_F(CallgraphStoreHandleTest, ABuildWaitingForTheLockOpensWhatTheHolderBuilt) {
  qor::test::LockHolder other(build_lock(), 5000);
  ASSERT_EQ(other.next_line(), "acquired");
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
  ASSERT_EQ(ctx_.callgraph_store().kind, Kind::Building);
  const std::string theirs = install_elsewhere(7);
  ASSERT_EQ(other.release(), 0);
  finish_build(ctx_);
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(handle.store->identity(), theirs);
  EXPECT_EQ(generations(dir()), std::set<std::string>{theirs});
}

// A file saved while the build runs (after its walk) reaches the store before anyone reads it.
TEST_F(CallgraphStoreHandleTest, PathsChangedDuringTheBuildAreRefreshedBeforeInstall) {
  qor::test::LockHolder other(build_lock(), 5000);
  start_build_behind(other);
  qor::test::write_file(root_ / "src" / "late.c", "int late(void) { return 2; }\n");
  store_of(ctx_).keeper.files_changed(site_of(ctx_), {root_ / "src" / "late.c"});
  ASSERT_EQ(other.release(), 0);
  finish_build(ctx_);
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_TRUE(store_of(ctx_).keeper.held_changes().empty());
  auto late = callgraph_store::nodes_in_file_by_name(*handle.store, "src/late.c", "late");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->size(), 1u);
}

// When that refresh fails, the store is still installed and the files it could not take are
// marked stale under their new content, so a reader does not trust their old rows.
TEST_F(CallgraphStoreHandleTest, PendingPathsAreMarkedStaleWhenTheirRefreshFails) {
  fs::create_directories(dir());
  qor::test::LockHolder other(dir() / callgraph_store::build_lock_name(key()), 5000);
  ASSERT_EQ(other.next_line(), "acquired");
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
  ASSERT_EQ(ctx_.callgraph_store().kind, Kind::Building);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the thread has walked and waits for the lock
  // The lock holder's build: a store the waiting thread opens instead of building, whose node
  // table refuses every new row.
  const std::string theirs = install_elsewhere(1);
  {
    auto conn = db::Connection::open(dir() / theirs);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  const std::string text = "int late(void) { return 2; }\n";
  qor::test::write_file(root_ / "src" / "late.c", text);
  store_of(ctx_).keeper.files_changed(site_of(ctx_), {root_ / "src" / "late.c"});
  ASSERT_EQ(other.release(), 0);
  finish_build(ctx_);

  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(handle.store->identity(), theirs);
  EXPECT_TRUE(store_of(ctx_).keeper.held_changes().empty());
  auto guard = handle.store->lock();
  auto st = guard->prepare("SELECT content_hash, status FROM backend_file_state WHERE file_path = 'src/late.c'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->text(0).value_or(std::nullopt), callgraph_store::to_hex(parser::content_hash_of(text)));
  EXPECT_EQ(st->text(1).value_or(std::nullopt), "stale");
}

TEST_F(CallgraphStoreHandleTest, AWorktreeOnlyReadsWhatItsMainCheckoutBuilt) {
  TempDir repo;
  const std::string git = "git -C '" + repo.path().string() + "' -c user.name=t -c user.email=t@t ";
  qor::test::write_file(repo / "main.c", "int f(void) { return 0; }\n");
  ASSERT_EQ(std::system((git + "init -q && " + git + "add main.c && " + git + "commit -qm init").c_str()), 0);
  const fs::path linked = repo.path().parent_path() / (repo.path().filename().string() + "-wt");
  ASSERT_EQ(std::system((git + "worktree add -q '" + linked.string() + "'").c_str()), 0);

  AppContext worktree;
  point_at(worktree, linked, storage_.path());
  worktree.project.worktree_bridge = true;
  EXPECT_EQ(worktree.callgraph_store().kind, Kind::Unavailable);
  EXPECT_FALSE(store_of(worktree).keeper.building());
  EXPECT_TRUE(fs::is_empty(storage_.path()));  // nothing created

  AppContext main_checkout;
  point_at(main_checkout, repo.path(), storage_.path());
  {
    ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
    ASSERT_EQ(main_checkout.callgraph_store().kind, Kind::Ready);
  }
  auto handle = worktree.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(handle.store->identity(), main_checkout.callgraph_store().store->identity());
  EXPECT_EQ(worktree.callgraph_store().store, handle.store);  // kept, not reopened per call
  std::error_code ec;
  fs::remove_all(linked, ec);
}

std::size_t nodes_named(callgraph_store::CallgraphStore& store, const std::string& file, const std::string& name) {
  auto nodes = callgraph_store::nodes_in_file_by_name(store, file, name);
  EXPECT_TRUE(nodes) << nodes.error().message();
  return nodes ? nodes->size() : 0;
}

// A refresh that fails (here: the store reads as not ready) marks its files stale, and the next
// refresh, for another file, reads them again.
TEST_F(CallgraphStoreHandleTest, AFailedRefreshIsListedAgainWithTheNextOne) {
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  auto other = db::Connection::open(handle.store->path());
  ASSERT_TRUE(other);
  auto set_ready = [&](std::string_view v) {
    ASSERT_TRUE(other->execute("UPDATE meta SET v = ?1 WHERE k = 'ready'", {v}));
  };
  const fs::path main_c = root_ / "src" / "main.c";
  qor::test::write_file(main_c, "int helper(void) { return 1; }\nint added(void) { return helper(); }\n");
  set_ready("0");
  {
    qor::test::LogCapture logs("warn");
    store_of(ctx_).keeper.files_changed(site_of(ctx_), {main_c});
    store_of(ctx_).keeper.wait_until_idle();
    EXPECT_TRUE(logs.any_contains("callgraph store refresh failed: callgraph store unavailable: "));
    EXPECT_TRUE(logs.any_contains("marked 1 callgraph store file(s) stale after refresh failure"));
  }
  EXPECT_EQ(store_of(ctx_).keeper.retry_paths(), std::set<fs::path>{main_c});
  set_ready("1");
  EXPECT_EQ(nodes_named(*handle.store, "src/main.c", "added"), 0u);

  const fs::path other_c = root_ / "src" / "other.c";
  qor::test::write_file(other_c, "int other(void) { return 3; }\n");
  store_of(ctx_).keeper.files_changed(site_of(ctx_), {other_c, root_ / "README"});
  store_of(ctx_).keeper.wait_until_idle();
  EXPECT_EQ(nodes_named(*handle.store, "src/main.c", "added"), 1u);
  EXPECT_EQ(nodes_named(*handle.store, "src/other.c", "other"), 1u);
  EXPECT_TRUE(store_of(ctx_).keeper.retry_paths().empty());
}

// The build walked before the rule changed: its store is rebuilt from a fresh walk once installed.
TEST_F(CallgraphStoreHandleTest, AnIgnoreRuleChangeDuringABuildRebuildsTheCorpusOnceInstalled) {
  qor::test::write_file(root_ / "gen" / "made.c", "int made(void) { return 4; }\n");
  qor::test::LockHolder other(build_lock(), 5000);
  start_build_behind(other);
  qor::test::write_file(root_ / ".qorignore", "gen/\n");
  EXPECT_FALSE(store_of(ctx_).keeper.ignore_rules_changed(site_of(ctx_)));
  EXPECT_TRUE(store_of(ctx_).keeper.corpus_rebuild_held());
  ASSERT_EQ(other.release(), 0);
  qor::test::LogCapture logs("info");
  finish_build(ctx_);
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_FALSE(store_of(ctx_).keeper.corpus_rebuild_held());
  EXPECT_TRUE(logs.any_contains("callgraph store corpus refresh after ignore-rule change: 1 files, "))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(nodes_named(*handle.store, "gen/made.c", "made"), 0u);
  EXPECT_EQ(nodes_named(*handle.store, "src/main.c", "helper"), 1u);
}

// A store found on disk answers as building until it has caught up with what changed while no
// bridge ran, deletions included: before that it could deny a symbol that is there.
TEST_F(CallgraphStoreHandleTest, AStoreOpenedFromDiskIsReadyOnceItHasCaughtUp) {
  qor::test::write_file(root_ / "src" / "gone.c", "int gone(void) { return 5; }\n");
  install_elsewhere(1);  // ready, and empty: written before these files
  {
    ScopedEnv no_wait("QOR_CALLGRAPH_BUILD_WAIT_MS", std::nullopt);
    EXPECT_EQ(ctx_.callgraph_store().kind, Kind::Building);
    EXPECT_TRUE(store_of(ctx_).keeper.building());
    finish_build(ctx_);
  }
  auto handle = ctx_.callgraph_store();
  ASSERT_EQ(handle.kind, Kind::Ready);
  EXPECT_EQ(nodes_named(*handle.store, "src/main.c", "helper"), 1u);
  EXPECT_EQ(nodes_named(*handle.store, "src/gone.c", "gone"), 1u);

  // Opened again by a request that waits: a file the walk no longer finds is listed through the
  // store's own keys.
  fs::remove(root_ / "src" / "gone.c");
  qor::test::write_file(root_ / "src" / "new.c", "int fresh(void) { return 6; }\n");
  store_of(ctx_).keeper.reset(/*same_root=*/false);
  ScopedEnv wait("QOR_CALLGRAPH_BUILD_WAIT_MS", "60000");
  auto again = ctx_.callgraph_store();
  ASSERT_EQ(again.kind, Kind::Ready);
  EXPECT_EQ(nodes_named(*again.store, "src/gone.c", "gone"), 0u);
  EXPECT_EQ(nodes_named(*again.store, "src/new.c", "fresh"), 1u);
}

}  // namespace
}  // namespace qor::context
