// The file watcher's drain in the idle tick over a context, fed through the watcher's channel:
// which changed paths count, coalescing of a burst, an ignore-file edit deciding the same tick's
// paths, the watcher becoming unavailable, canonical forms of deleted files.
#include "fs_watch/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "bridge_test_support.h"
#include "context/context.h"
#include "search_index/module.h"
#include "support/process.h"
#include "storage_test_support.h"

namespace qor::fs_watch {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;
using test::write_file;

// The ignore follow-up restarts the real watcher; these tests feed the channel themselves.
class NoRealWatcher {
 public:
  // The variable belongs to the whole process, so an object of this class has to be alive during
  // each drain that may follow an ignore-rule change. The destructor removes the variable and does
  // not bring back an earlier value.
  NoRealWatcher() { ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", "1", 1); }
  ~NoRealWatcher() { ::unsetenv("QOR_TEST_DISABLE_FILE_WATCHER"); }
};

// Cuts each captured line at its newline, so that the tests can compare against plain text. A
// drain that invalidates files is expected to log one such line with a count, not one per file.
std::vector<std::string> invalidated_lines() {
  std::vector<std::string> out;
  for (auto& l : LogCapture::lines())
    if (l.find("invalidated ") != std::string::npos) out.push_back(l.substr(0, l.find('\n')));
  return out;
}

bool logged(const std::string& line) { return LogCapture::has_line(line + "\n"); }

// One idle tick of the context's modules; true when the status changed.
bool drain_file_watcher(context::AppContext& ctx) {
  module::Env env = ctx.env();
  return ctx.modules.tick(env);
}

// Called while a context is set up and not after a test edits a rule file: from then on the drain
// itself has to bring the matcher up to date.
void rebuild_rules(context::AppContext& ctx) { ctx.ignore.rebuild(ctx.project.root, ctx.project.git_common_dir); }

// Gives each test a git repository with ignore rules, a context over it and the sending end of the
// watcher's channel. A test changes files, queues events with send(), runs one drain on its own
// thread and then checks the log lines and the symbol cache. As nothing else feeds the channel, a
// drain sees just the events queued before it, in that order.
class FileChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that paths built from root_ match the canonical form of cache entries even
    // when the temporary directory lies behind a link.
    root_ = fs::canonical(dir_.path());
    ASSERT_TRUE(process::run("git", {"init", "-q", root_.string()}));
    for (const char* d : {"src", "gen", "node_modules/x", "target", ".github", "targets"}) fs::create_directories(root_ / d);
    write_file(root_ / ".gitignore", "gen/\n*.log\n");
    ctx_.config.project_root = root_;
    ctx_.project.root = root_;
    // Needs .gitignore on disk and project.root set, so it comes after both.
    rebuild_rules(ctx_);
    auto [tx, rx] = make_channel<Result>();
    tx_ = std::move(tx);
    // Takes the place of a real watcher's receiver. tx_ must stay alive meanwhile: a channel whose
    // sender is gone is reported as an unavailable watcher.
    ctx_.module<Module>().watcher.rx = std::move(rx);
  }

  // Writes a TypeScript file and puts its symbols into the cache.
  fs::path cached(const std::string& rel) {
    fs::path p = root_ / rel;
    write_file(p, "export function f() {}\n");
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(parser::SymbolCache::symbols_for_file(ctx_.parser, p));
    return p;
  }
  bool in_cache(const fs::path& p) {
    return ctx_.symbol_cache->with_read([&](const parser::SymbolCache::State& s) { return s.entries.contains(p.native()); });
  }
  // A failing ASSERT leaves only this helper; the failure is recorded, but the calling test runs
  // on.
  void send(EventKind kind, std::vector<fs::path> paths) { ASSERT_TRUE(tx_.send(Event{kind, std::move(paths)})); }

  // Declared before ctx_, so the variable is still set while the context is being destroyed.
  NoRealWatcher no_watcher_;
  LogCapture log_{"info,qor=debug"};
  TempDir dir_;
  fs::path root_;
  context::AppContext ctx_;
  Sender<Result> tx_;
};

TEST_F(FileChangesTest, OnlyPathsOfTheProjectsFileSetCount) {
  struct Case {
    const char* rel;
    bool counted;
  };
  // Excluded names have to match a whole path component: targets counts although target does not,
  // and .github counts although .git does not. gen/g.ts, src/debug.log and the directory gen
  // itself fall to the .gitignore written in SetUp.
  const Case cases[] = {
      {"src/a.ts", true},          {".github/w.ts", true},       {"targets/t.ts", true},
      {"node_modules/x/i.ts", false}, {"target/t.ts", false},    {".git/HEAD", false},
      {"gen/g.ts", false},         {"src/debug.log", false},      {"gen", false},
  };
  for (const auto& c : cases) {
    LogCapture::clear();
    send(EventKind::Modify, {root_ / c.rel});
    // Dropping a changed file from the caches is no status change, so the tick returns false even
    // in rows that count.
    EXPECT_FALSE(drain_file_watcher(ctx_)) << c.rel;
    EXPECT_EQ(invalidated_lines(), c.counted ? std::vector<std::string>{"[qor] invalidated 1 files"}
                                             : std::vector<std::string>{})
        << c.rel;
  }
}

TEST(FileChangesBelowExcludedName, ProjectInsideATargetDirectoryKeepsItsFiles) {
  NoRealWatcher no_watcher;
  LogCapture log{"info"};
  TempDir dir;
  // The name target stands above the root here. If excluded names were looked for in the whole
  // absolute path, each file of this project would be dropped, so only the part below the root may
  // decide.
  const fs::path root = fs::canonical(dir.path()) / "target/app";
  fs::create_directories(root / "src");
  for (bool with_rules : {false, true}) {
    if (with_rules) write_file(root / ".gitignore", "*.log\n");
    context::AppContext ctx;
    ctx.config.project_root = root;
    ctx.project.root = root;
    rebuild_rules(ctx);
    auto [tx, rx] = make_channel<Result>();
    ctx.module<Module>().watcher.rx = std::move(rx);
    tx.send(Event{EventKind::Modify, {root / "src/a.ts"}});
    tx.send(Event{EventKind::Modify, {root / "node_modules/m/b.ts"}});
    tx.send(Event{EventKind::Modify, {root / ".gitignore"}});
    LogCapture::clear();
    drain_file_watcher(ctx);
    // Two of the three events count: src/a.ts and .gitignore, but not the file under node_modules.
    // src/a.ts is never written, and .gitignore is missing in the first round, so a path need not
    // exist to count.
    EXPECT_EQ(invalidated_lines(), std::vector<std::string>{"[qor] invalidated 2 files"}) << with_rules;
  }
}

TEST_F(FileChangesTest, BurstOfAThousandChangesIsOneInvalidationPerPath) {
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) files.push_back(cached("src/f" + std::to_string(i) + ".ts"));
  const fs::path untouched = cached("src/untouched.ts");
  const EventKind kinds[] = {EventKind::Create, EventKind::Modify, EventKind::Metadata, EventKind::Modify};
  // Each file gets 100 events. Steps of 10 through four kinds reach only two slots: f0 gets
  // indexes 0, 10, 20 and so on, hence Create and Metadata in turn, while f1 gets 1, 11, 21, which
  // are all Modify.
  for (int i = 0; i < 1000; ++i) send(kinds[i % 4], {files[i % 10]});
  LogCapture::clear();
  drain_file_watcher(ctx_);
  EXPECT_EQ(invalidated_lines(), std::vector<std::string>{"[qor] invalidated 10 files"});
  for (const auto& f : files) EXPECT_FALSE(in_cache(f)) << f;
  // Shows that single entries are dropped and the cache is not cleared as a whole.
  EXPECT_TRUE(in_cache(untouched));
}

TEST_F(FileChangesTest, RenameDropsTheOldPathAndTheNewOne) {
  const fs::path a = cached("src/a.ts");
  const fs::path b = cached("src/b.ts");
  fs::rename(a, root_ / "src/c.ts");
  // One event carries both paths. src/c.ts was never in the cache but still counts, which makes
  // two files.
  send(EventKind::Rename, {a, root_ / "src/c.ts"});
  drain_file_watcher(ctx_);
  EXPECT_FALSE(in_cache(a));
  EXPECT_TRUE(in_cache(b));
  EXPECT_EQ(invalidated_lines(), std::vector<std::string>{"[qor] invalidated 2 files"});
}

TEST_F(FileChangesTest, IgnoreFileEditDecidesTheSameTicksPaths) {
  // Still ignored: nothing.
  send(EventKind::Modify, {root_ / "gen/g.ts"});
  drain_file_watcher(ctx_);
  EXPECT_TRUE(invalidated_lines().empty());

  // The rule is gone in the same tick as the change below it: the new rules already decide.
  write_file(root_ / ".gitignore", "*.log\n");
  send(EventKind::Modify, {root_ / "gen/g.ts"});
  // Queued after the change under gen/ on purpose: the drain has to read the whole queue and
  // rebuild the rules before it filters. Judging event by event would still drop gen/g.ts.
  send(EventKind::Modify, {root_ / ".gitignore"});
  LogCapture::clear();
  drain_file_watcher(ctx_);
  EXPECT_TRUE(logged("[qor] watcher: project ignore file changed, rebuilding matcher before filter"));
  EXPECT_EQ(invalidated_lines(), std::vector<std::string>{"[qor] invalidated 2 files"});

  // And a new rule drops what it ignores at once.
  write_file(root_ / ".qorignore", "src/\n");
  send(EventKind::Modify, {root_ / "src/a.ts"});
  send(EventKind::Create, {root_ / ".qorignore"});
  LogCapture::clear();
  drain_file_watcher(ctx_);
  // Only .qorignore itself counts. src/a.ts was queued before it but is already judged by the new
  // src/ rule.
  EXPECT_EQ(invalidated_lines(), std::vector<std::string>{"[qor] invalidated 1 files"});
  EXPECT_TRUE(ctx_.is_ignored_path(root_ / "src/a.ts"));
}

TEST_F(FileChangesTest, GitExcludeFileIsAnIgnoreRuleChangeButNoChangedFile) {
  fs::create_directories(root_ / ".git/info");
  write_file(root_ / ".git/info/exclude", "secret.ts\n");
  send(EventKind::Modify, {root_ / ".git/info/exclude"});
  send(EventKind::Create, {root_ / "secret.ts"});
  drain_file_watcher(ctx_);
  EXPECT_TRUE(logged("[qor] watcher: project ignore file changed, rebuilding matcher before filter"));
  // The exclude file lies under .git and is not counted, and secret.ts is ignored by the rule that
  // file has just brought in.
  EXPECT_TRUE(invalidated_lines().empty());
  EXPECT_TRUE(ctx_.is_ignored_path(root_ / "secret.ts"));
}

TEST_F(FileChangesTest, GlobalExcludesFileOutsideTheRootIsAnIgnoreRuleChange) {
  TempDir config;
  // Set by hand, as no real watcher runs. The file lies outside the root, so this field alone ties
  // it to the ignore rules, and a change to it adds no changed file to the project.
  ctx_.module<Module>().watcher.global_excludes = fs::canonical(config.path()) / "ignore";
  write_file(*ctx_.module<Module>().watcher.global_excludes, "*.gen.ts\n");
  send(EventKind::Modify, {config / "ignore"});
  drain_file_watcher(ctx_);
  EXPECT_TRUE(logged("[qor] watcher: project ignore file changed, rebuilding matcher before filter"));
  EXPECT_TRUE(invalidated_lines().empty());
}

// The search index is rebuilt in the background; the status says at once that it is not ready.
TEST_F(FileChangesTest, IgnoreRuleChangeRebuildsTheSearchIndexAndChangesTheStatus) {
  TempDir storage;
  ctx_.config.search_index = true;
  ctx_.config.storage_dir = storage.path();
  auto& search = ctx_.module<search_index::Module>().state;
  search.index.emplace();
  // A made-up index marked ready, so that the drain has something to turn back; that change is why
  // the tick must return true.
  search.index->ready = true;
  send(EventKind::Modify, {root_ / ".gitignore"});
  LogCapture::clear();
  EXPECT_TRUE(drain_file_watcher(ctx_));
  EXPECT_TRUE(logged("[qor] started search index refresh after ignore-rule change"));
  EXPECT_FALSE(search.index->ready);
  // ASSERT, since build_rx is dereferenced next.
  ASSERT_TRUE(search.building());
  EXPECT_TRUE(search.build_rx->recv());  // the rebuild is done before its storage goes
}

TEST_F(FileChangesTest, DeletedFileReachedThroughALinkDropsItsCanonicalEntry) {
  const fs::path a = cached("src/a.ts");
  TempDir elsewhere;
  fs::create_directory_symlink(root_, elsewhere / "link");
  fs::remove(a);
  // The file is gone when the drain runs, so its full path can no longer be resolved. The entry
  // can be matched only by resolving the part that still exists, elsewhere/link/src, and putting
  // a.ts back onto it.
  send(EventKind::Remove, {elsewhere / "link/src/a.ts"});
  drain_file_watcher(ctx_);
  EXPECT_FALSE(in_cache(a));
}

TEST_F(FileChangesTest, WatcherErrorMakesItUnavailableOnce) {
  const fs::path a = cached("src/a.ts");
  const fs::path b = cached("src/b.ts");
  // A reason from elsewhere, present beforehand, shows that the watcher adds its own and leaves
  // the others in place.
  ctx_.project.degraded_reasons = {"search_too_many_files:20000"};
  send(EventKind::Modify, {a});
  ASSERT_TRUE(tx_.send(Error{"inotify event queue overflowed; changes were lost", {}}));
  send(EventKind::Modify, {b});
  EXPECT_TRUE(drain_file_watcher(ctx_));
  EXPECT_TRUE(logged("[qor] watcher unavailable: inotify event queue overflowed; changes were lost"));
  EXPECT_FALSE(in_cache(a));  // what came before the error still counts
  EXPECT_TRUE(in_cache(b));   // what came after goes with the receiver
  EXPECT_FALSE(ctx_.module<Module>().watcher.rx);
  // With the receiver dropped there is nothing left to drain, so the failure is not announced as a
  // change again.
  EXPECT_FALSE(drain_file_watcher(ctx_));

  // A later watcher whose channel closes: the reason is not listed twice.
  auto [tx, rx] = make_channel<Result>();
  ctx_.module<Module>().watcher.rx = std::move(rx);
  { auto gone = std::move(tx); }
  LogCapture::clear();
  EXPECT_TRUE(drain_file_watcher(ctx_));
  EXPECT_TRUE(logged("[qor] watcher unavailable: watcher channel disconnected"));
  // Two failures with different messages leave a single watcher_unavailable entry, although the
  // status is reported as changed both times.
  EXPECT_EQ(ctx_.project.degraded_reasons, (std::vector<std::string>{"search_too_many_files:20000", "watcher_unavailable"}));
}

}  // namespace
}  // namespace qor::fs_watch
