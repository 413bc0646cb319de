// The inotify notifier: what each kind of change reports, directories that appear later, the
// directories it refuses to watch, renamed and vanished directories, the watch limit, and a
// kernel queue overflow.
#include "fs_watch/notifier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "support/channel.h"
#include "storage_test_support.h"

namespace qor::fs_watch {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs the inotify notifier over scratch directories and checks the events and errors its handler
// gets for real changes. start() builds a notifier whose handler forwards results into a channel;
// a test then adds watches, changes files and collects into seen_ until the expected result is
// there. To show that something is not reported, a test writes a sentinel file last and waits for
// it, since events come in order. This limit bounds only a wait that fails; one that succeeds ends
// as soon as its result arrives.
constexpr auto kPatience = std::chrono::seconds(10);

// Other results in between are passed over, as one change can produce several. The path list must
// match in full and in order, so a rename is found only as old path, then new path.
bool has_event(const std::vector<Result>& seen, EventKind kind, const std::vector<fs::path>& paths) {
  for (const auto& r : seen) {
    if (const auto* e = std::get_if<Event>(&r); e && e->kind == kind && e->paths == paths) return true;
  }
  return false;
}

// A plain substring search through the paths of events and errors alike, so a directory name needs
// its slashes: "/gen/" matches what lies below gen but not gen itself.
bool mentions(const std::vector<Result>& seen, const std::string& needle) {
  for (const auto& r : seen) {
    const auto& paths = std::holds_alternative<Event>(r) ? std::get<Event>(r).paths : std::get<Error>(r).paths;
    for (const auto& p : paths)
      if (p.string().find(needle) != std::string::npos) return true;
  }
  return false;
}

// A notifier over a scratch tree, collecting what its handler receives.
class NotifierTest : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    auto [tx, rx] = make_channel<Result>();
    rx_ = std::move(rx);
    auto n = Notifier::create([tx](Result r) { tx.send(std::move(r)); }, std::move(options));
    ASSERT_TRUE(n) << n.error();
    // On a second start() this destroys the earlier notifier. rx_ has been replaced by then, so
    // late results of the old one cannot mix with the new ones.
    notifier_ = std::move(*n);
  }

  // Collects results until `done` holds for what was seen (or the patience runs out).
  bool collect_until(const std::function<bool(const std::vector<Result>&)>& done) {
    // One deadline for the whole wait: a stream of unrelated results cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Tested before the first receive, so a result already in seen_ ends the wait at once. A test
    // that needs a fresh event has to clear seen_ first.
    while (!done(seen_)) {
      std::optional<Result> r;
      if (rx_.recv_until(deadline, r) != RecvStatus::Value) return done(seen_);
      seen_.push_back(std::move(*r));
    }
    return true;
  }
  bool wait_event(EventKind kind, std::vector<fs::path> paths) {
    return collect_until([&](const auto& seen) { return has_event(seen, kind, paths); });
  }

  TempDir dir_;
  Receiver<Result> rx_;
  // Declared after dir_ and rx_, so it is destroyed before the tree and the receiver go.
  std::unique_ptr<Notifier> notifier_;
  std::vector<Result> seen_;
};

struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& root)> change;
  EventKind kind;
  std::vector<std::string> paths;  // relative to the root
};

// Found by GoogleTest when it prints the parameter; without it a failure would show the raw bytes
// of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeKinds : public NotifierTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeKinds, ReportTheirKindAndPaths) {
  const auto& c = GetParam();
  const fs::path root = dir_.path();
  fs::create_directories(root / "src");
  fs::create_directories(root / "lib");
  write_file(root / "src/a.ts", "a");
  start();
  // Added after the tree is built, so that building it is not reported and the events stem from
  // the change alone.
  ASSERT_TRUE(notifier_->watch(root, true));
  c.change(root);
  std::vector<fs::path> expected;
  for (const auto& p : c.paths) expected.push_back(root / p);
  EXPECT_TRUE(wait_event(c.kind, expected)) << c.name;
}

// A rename, within a directory or between two, has to arrive as one event with both paths. The
// case names become test name suffixes, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeKinds,
    ::testing::Values(
        ChangeCase{"create", [](const fs::path& r) { write_file(r / "src/b.ts", "b"); }, EventKind::Create, {"src/b.ts"}},
        ChangeCase{"modify", [](const fs::path& r) { write_file(r / "src/a.ts", "changed"); }, EventKind::Modify,
                   {"src/a.ts"}},
        ChangeCase{"remove", [](const fs::path& r) { fs::remove(r / "src/a.ts"); }, EventKind::Remove, {"src/a.ts"}},
        ChangeCase{"rename", [](const fs::path& r) { fs::rename(r / "src/a.ts", r / "src/b.ts"); }, EventKind::Rename,
                   {"src/a.ts", "src/b.ts"}},
        ChangeCase{"rename_across_directories",
                   [](const fs::path& r) { fs::rename(r / "src/a.ts", r / "lib/a.ts"); },
                   EventKind::Rename, {"src/a.ts", "lib/a.ts"}},
        ChangeCase{"chmod", [](const fs::path& r) { fs::permissions(r / "src/a.ts", fs::perms::owner_read); },
                   EventKind::Metadata, {"src/a.ts"}},
        ChangeCase{"remove_directory", [](const fs::path& r) { fs::remove_all(r / "src"); }, EventKind::Remove,
                   {"src"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotifierTest, DirectoryCreatedLaterIsWatchedWithWhatWasWrittenBeforeItsWatch) {
  start();
  ASSERT_TRUE(notifier_->watch(dir_.path(), true));
  const std::size_t before = notifier_->watch_count();
  // Written faster than a watch can be added: the file may predate the watch of its directory.
  fs::create_directories(dir_ / "a/b/c");
  write_file(dir_ / "a/b/c/f.ts", "1");
  ASSERT_TRUE(wait_event(EventKind::Create, {dir_ / "a/b/c/f.ts"}));
  // Three more watches: a, b and c. The count is read only after the file's event has arrived,
  // because the directories are picked up while events are handled, not by the call that creates
  // them.
  EXPECT_EQ(notifier_->watch_count(), before + 3);
  write_file(dir_ / "a/b/c/f.ts", "2");
  EXPECT_TRUE(wait_event(EventKind::Modify, {dir_ / "a/b/c/f.ts"}));
}

TEST_F(NotifierTest, RefusedDirectoriesAreNeitherWatchedNorReported) {
  for (const char* d : {"src", "node_modules/pkg", "gen/deep"}) fs::create_directories(dir_ / d);
  Options options;
  // Returns true for a directory to watch and looks only at its last name, so it applies at any
  // depth. gen/deep would pass by that name, yet the count stays at 2 because a refused directory
  // is not entered.
  options.watch_dir = [](const fs::path& p) {
    auto name = p.filename();
    return name != "node_modules" && name != "gen";
  };
  start(std::move(options));
  ASSERT_TRUE(notifier_->watch(dir_.path(), true));
  EXPECT_EQ(notifier_->watch_count(), 2u);  // the root and src

  write_file(dir_ / "node_modules/pkg/index.js", "x");
  write_file(dir_ / "gen/deep/out.ts", "x");
  fs::create_directories(dir_ / "gen/deep/newer");  // below a refused directory: still nothing
  fs::create_directories(dir_ / "src/node_modules/x");  // refused wherever it appears
  write_file(dir_ / "src/node_modules/x/y.js", "x");
  write_file(dir_ / "src/sentinel.ts", "x");  // the kernel reports in order: all else came first
  ASSERT_TRUE(wait_event(EventKind::Create, {dir_ / "src/sentinel.ts"}));
  EXPECT_FALSE(mentions(seen_, "/gen/"));
  // The trailing slash limits this to paths below node_modules; an event for the directory
  // src/node_modules itself would not match.
  EXPECT_FALSE(mentions(seen_, "node_modules/"));
  EXPECT_EQ(notifier_->watch_count(), 2u);
}

TEST_F(NotifierTest, RenamedDirectoryKeepsItsWatchesUnderTheNewName) {
  fs::create_directories(dir_ / "old/inner");
  write_file(dir_ / "old/inner/f.ts", "1");
  start();
  ASSERT_TRUE(notifier_->watch(dir_.path(), true));
  const std::size_t before = notifier_->watch_count();
  // An inotify watch stays with the directory, not with its name. The notifier has to change the
  // paths it keeps, or the write below would still be reported under old/inner.
  fs::rename(dir_ / "old", dir_ / "new");
  ASSERT_TRUE(wait_event(EventKind::Rename, {dir_ / "old", dir_ / "new"}));
  // Each file below is reported with its old and its new path.
  ASSERT_TRUE(wait_event(EventKind::Rename, {dir_ / "old/inner/f.ts", dir_ / "new/inner/f.ts"}));
  write_file(dir_ / "new/inner/f.ts", "2");
  EXPECT_TRUE(wait_event(EventKind::Modify, {dir_ / "new/inner/f.ts"}));
  EXPECT_EQ(notifier_->watch_count(), before);
}

TEST_F(NotifierTest, DirectoryMovedOutOfTheTreeGivesItsWatchesBack) {
  TempDir outside;
  fs::create_directories(dir_ / "tree/sub/deeper");
  start();
  ASSERT_TRUE(notifier_->watch(dir_ / "tree", true));
  // tree, sub and deeper; the directory above them is not watched.
  ASSERT_EQ(notifier_->watch_count(), 3u);
  fs::rename(dir_ / "tree/sub", outside / "sub");
  // Until the move is handled the old watches still report, under the old names.
  ASSERT_TRUE(wait_event(EventKind::Rename, {dir_ / "tree/sub"}));
  write_file(outside / "sub/deeper/f.ts", "x");
  write_file(dir_ / "tree/sentinel", "x");
  ASSERT_TRUE(wait_event(EventKind::Create, {dir_ / "tree/sentinel"}));
  // Had the watch on deeper been kept, this write would have been reported before the sentinel.
  EXPECT_FALSE(mentions(seen_, "f.ts"));
  EXPECT_EQ(notifier_->watch_count(), 1u);
}

TEST_F(NotifierTest, WatchedFileReplacedByRenameIsStillWatched) {
  write_file(dir_ / "excludes", "a\n");
  start();
  ASSERT_TRUE(notifier_->watch(dir_ / "excludes", false));
  write_file(dir_ / "excludes.tmp", "b\n");
  // The name now leads to a new inode, while the old watch stays with the replaced one. The
  // notifier has to watch the path anew, and the change shows up as a Remove of that path.
  fs::rename(dir_ / "excludes.tmp", dir_ / "excludes");  // how editors save
  ASSERT_TRUE(wait_event(EventKind::Remove, {dir_ / "excludes"}));
  // Makes the wait below depend on an event received from here on, not on an earlier one.
  seen_.clear();
  write_file(dir_ / "excludes", "c\n");
  EXPECT_TRUE(wait_event(EventKind::Modify, {dir_ / "excludes"}));
}

TEST_F(NotifierTest, WatchLimitFailsTheWatchAndLaterDirectoriesReportAnError) {
  for (const char* d : {"a", "b", "c"}) fs::create_directories(dir_ / d);
  {
    // The second field is the watch limit. The root with a, b and c needs four watches, so 3 fails
    // the call and 4 just fits; the directory d created later would be the fifth.
    start(Options{{}, 3});
    auto r = notifier_->watch(dir_.path(), true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("inotify watch limit reached"), std::string::npos) << r.error();
  }
  start(Options{{}, 4});
  ASSERT_TRUE(notifier_->watch(dir_.path(), true));
  fs::create_directory(dir_ / "d");
  ASSERT_TRUE(collect_until([](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const Result& r) { return std::holds_alternative<Error>(r); });
  }));
  for (const auto& r : seen_) {
    if (const auto* e = std::get_if<Error>(&r)) {
      EXPECT_NE(e->message.find("inotify watch limit reached"), std::string::npos) << e->message;
      EXPECT_EQ(e->paths, std::vector<fs::path>{dir_ / "d"});
    }
  }
  // The directory that was refused for the limit is not counted.
  EXPECT_EQ(notifier_->watch_count(), 4u);
}

TEST_F(NotifierTest, WatchOfAMissingPathFails) {
  start();
  auto r = notifier_->watch(dir_ / "missing", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST_F(NotifierTest, QueueOverflowIsReportedAsAnErrorWithoutPaths) {
  // Stands when the kernel's own value cannot be read.
  std::size_t queue_max = 16384;
  if (std::ifstream f("/proc/sys/fs/inotify/max_queued_events"); f) f >> queue_max;
  if (queue_max > 1000000) GTEST_SKIP() << "kernel queue too large to fill: " << queue_max;
  write_file(dir_ / "a", "");
  write_file(dir_ / "b", "");
  // The handler holds the event thread until the queue has overflowed.
  std::latch release(1);
  auto [tx, rx] = make_channel<Result>();
  rx_ = std::move(rx);
  // Built here and not with start(), because this handler has to block. It holds the latch by
  // reference, so the notifier must not outlive it.
  auto n = Notifier::create([tx, &release](Result r) {
    release.wait();
    tx.send(std::move(r));
  });
  ASSERT_TRUE(n);
  notifier_ = std::move(*n);
  ASSERT_TRUE(notifier_->watch(dir_.path(), false));
  int fa = ::open((dir_ / "a").c_str(), O_WRONLY);
  int fb = ::open((dir_ / "b").c_str(), O_WRONLY);
  // Alternating files: the kernel merges only identical consecutive events.
  // Twice the queue: the event thread may have read one buffer's worth before it blocked.
  for (std::size_t i = 0; i < 2 * queue_max; ++i) ASSERT_EQ(::write(i % 2 ? fb : fa, "x", 1), 1);
  ::close(fa);
  ::close(fb);
  // A latch stays open once it reaches zero, so later calls of the handler pass wait() without
  // stopping.
  release.count_down();
  EXPECT_TRUE(collect_until([](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const Result& r) {
      const auto* e = std::get_if<Error>(&r);
      // The paths must be empty, since the lost events cannot be named.
      return e && e->message.find("overflowed") != std::string::npos && e->paths.empty();
    });
  }));
  notifier_.reset();  // before the latch and channel go
}

TEST(ErrorDisplay, NamesThePathsItIsAbout) {
  // Without paths the message stands alone; otherwise " about " and a bracketed list of quoted
  // paths follow it.
  EXPECT_EQ((Error{"boom", {}}).display(), "boom");
  EXPECT_EQ((Error{"boom", {"/p/a", "/p/b"}}).display(), "boom about [\"/p/a\", \"/p/b\"]");
}

}  // namespace
}  // namespace qor::fs_watch
