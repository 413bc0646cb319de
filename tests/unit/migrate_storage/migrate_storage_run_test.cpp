// The storage migration below the command line: its file services (timestamps, markers, the log,
// sizes), the copy of the eleven items, the run's exit codes and records, and the staging sweep
// that `configure` runs. The end-to-end tests drive the same paths through the real binary.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "migrate_storage/copy.h"
#include "migrate_storage/file_services.h"
#include "migrate_storage/run.h"
#include "migrate_storage/status.h"
#include "support/protocol.h"
#include "storage_test_support.h"

namespace qor::migrate_storage {
namespace {

namespace fs = std::filesystem;
using test::LockHolder;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the storage migration inside the test process against scratch directories and reads back
// what it left: files, markers, exit code and the JSON lines of its log. Roots bundles a legacy
// root, a new root and a log path and starts run_migration; records() and with_step() turn the log
// into values to count and compare. A run checks the space, takes the lock, copies, and writes the
// markers, source before target; tests stop it by too little space, a held lock, a broken item or
// a blocked marker. cleanup_staging respects the same lock when it removes leftovers.
std::vector<nlohmann::json> records(const fs::path& log) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Keeps the log's order. Each record must have a step, since reading a missing key through a const
// json is undefined.
std::vector<nlohmann::json> with_step(const std::vector<nlohmann::json>& all, std::string_view step) {
  std::vector<nlohmann::json> out;
  for (const auto& r : all) {
    if (r["step"] == step) out.push_back(r);
  }
  return out;
}

void make_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// A legacy root, a new root and a log under one scratch directory.
struct Roots {
  TempDir dir;
  // dir has to stay the first member: the three paths are built from it in declaration order.
  fs::path from = dir / "legacy";
  fs::path to = dir / "new";
  fs::path log = dir / "logs" / "migrate.jsonl";

  MigrateArgs args(config::Harness h = config::Harness::OpenCode) const {
    MigrateArgs a;
    a.from = from.string();
    a.to = to.string();
    a.log = log.string();
    a.harness = h;
    return a;
  }
  std::uint8_t run(MigrateOptions options = {}) const {
    // Tests that set no figure get unlimited space, so their outcome does not depend on the disk
    // they run on; a figure that is set, even 0, is kept.
    options.free_bytes_override = options.free_bytes_override.value_or(UINT64_MAX);
    return run_migration(args(), options);
  }
  std::vector<nlohmann::json> log_records() const { return records(log); }
};

// ---- file services ----

TEST(Timestamp, FormatsUtcWithMillisAndClampsBeforeEpoch) {
  using namespace std::chrono;
  // -5000 ms lies five seconds before the epoch and is clamped to it instead of giving a 1969
  // date; 951782400000 ms is 29 February 2000, a leap day in a century year.
  struct Case {
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {system_clock::time_point(milliseconds(1741338245012)), "2025-03-07T09:04:05.012Z"},
      {system_clock::time_point(milliseconds(951782400000)), "2000-02-29T00:00:00.000Z"},
      {system_clock::time_point(milliseconds(-5000)), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(milliseconds(4102444799999)), "2099-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.at), c.text);
}

TEST(Marker, WrittenInFieldOrderAndReadInAnyOrder) {
  const Marker m{"2025-03-07T09:04:05.012Z", "/old", "/new", "pi", "0.36.1"};
  const std::string text = serialize_marker(m);
  EXPECT_EQ(text,
            R"({"timestamp":"2025-03-07T09:04:05.012Z","source_path":"/old","target_path":"/new","harness":"pi","qor_version":"0.36.1"})"
            "\n");
  EXPECT_EQ(parse_marker(text), m);
  EXPECT_EQ(parse_marker(
                R"({"x":1,"qor_version":"0.36.1","harness":"pi","target_path":"/new","source_path":"/old","timestamp":"2025-03-07T09:04:05.012Z"})"),
            m);
  const char* refused[] = {
      R"({"timestamp":"t","source_path":"s","target_path":"t","harness":"pi"})",
      R"({"timestamp":"t","timestamp":"u","source_path":"s","target_path":"t","harness":"pi","qor_version":"v"})",
      R"({"timestamp":1,"source_path":"s","target_path":"t","harness":"pi","qor_version":"v"})",
      R"(["t","s","t","pi","v"])",
      "not json",
  };
  for (const char* r : refused) EXPECT_FALSE(parse_marker(r)) << r;
}

TEST(MigrationLog, KeysSortedTsReplacedHarnessKept) {
  TempDir dir;
  const auto path = dir / "sub" / "log.jsonl";
  {
    // The inner block destroys the log before the file is read back. sub does not exist yet, so
    // the log has to create it.
    auto log = MigrationLog::open(path, config::Harness::Pi);
    log.write_record({{"step", "preflight"}, {"level", "info"}, {"ts", "old"}, {"bytes_source", 1}, {"bytes_free", 2},
                      {"bytes_required", 3}});
    log.write_record({{"step", "x"}, {"level", "info"}, {"harness", "mine"}});
  }
  const auto text = read_file(path);
  const auto first = text.substr(0, text.find('\n'));
  // Key order is checked in the raw line, because nlohmann::json sorts the keys of what it parses
  // and would hide a wrong order.
  EXPECT_LT(first.find("\"bytes_free\""), first.find("\"bytes_required\""));
  EXPECT_LT(first.find("\"bytes_required\""), first.find("\"bytes_source\""));
  EXPECT_LT(first.find("\"harness\""), first.find("\"level\""));
  const auto all = records(path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["harness"], "pi");
  EXPECT_NE(all[0]["ts"], "old");
  EXPECT_EQ(all[1]["harness"], "mine");
}

TEST(MigrationLog, UnopenableLogWarnsOnceAndTheRunGoesOn) {
  Roots r;
  // A regular file in place of a parent directory makes the log path impossible to create.
  make_file(r.dir / "blocker", "");
  r.log = r.dir / "blocker" / "sub" / "log.jsonl";
  testing::internal::CaptureStderr();
  const auto code = r.run();
  // The run has several steps to log, but the exact text allows the warning only once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "log write failed; continuing migration\n");
  EXPECT_EQ(code, kExitOk);
  EXPECT_TRUE(fs::exists(target_marker_path(r.to, config::Harness::OpenCode)));
}

TEST(TreeSize, CountsRegularFilesAndNeverFollowsLinksBelowTheTop) {
  TempDir dir;
  const auto root = dir / "t";
  make_file(root / "a", "12345");
  make_file(root / "d" / "b", "123");
  // Following these links would measure the whole file system, go round in a loop or fail on a
  // missing target; only the 5 and 3 bytes of a and d/b may count.
  fs::create_symlink("/", root / "to-root");
  fs::create_symlink(root, root / "d" / "loop");
  fs::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_EQ(tree_size(root), 8u);
  EXPECT_EQ(tree_size(dir / "missing"), 0u);
  EXPECT_EQ(tree_size(root / "a"), 5u);
  fs::create_symlink(root, dir / "link-to-root");
  EXPECT_EQ(tree_size(dir / "link-to-root", FollowTop::Yes), 8u);
  EXPECT_EQ(tree_size(dir / "link-to-root", FollowTop::No), 0u);
  // A fifo is neither file, directory nor link, and makes the whole size unknown instead of being
  // left out.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(tree_size(root));
}

TEST(FreeSpace, MeasuredAtTheNearestExistingAncestor) {
  TempDir dir;
  const auto here = free_space(dir.path());
  const auto deep = free_space(dir / "a" / "b" / "c");
  ASSERT_TRUE(here && deep);
  // Same file system: the figures differ only by what other processes wrote meanwhile.
  EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(*deep), 64.0 * 1024 * 1024);
}

TEST(WriteTextAtomic, FailedRenameLeavesNoTemporaryAndKeepsTheTarget) {
  TempDir dir;
  const auto target = dir / "out.json";
  make_file(target / "keep", "x");  // a non-empty directory cannot be renamed over
  EXPECT_FALSE(write_text_atomic(target, "[\"a\"]\n"));
  EXPECT_EQ(read_file(target / "keep"), "x");
  // The one entry is out.json itself; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- copy ----

TEST(Copy, MergeSkipsExistingChildrenAndCountsTheCopiedOnes) {
  Roots r;
  make_file(r.from / "index" / "abc" / "f", "legacy");
  make_file(r.from / "index" / "def" / "g", "12345678");
  make_file(r.to / "index" / "abc" / "f", "new");
  ASSERT_EQ(r.run(), kExitOk);
  // index/abc exists, so it is skipped as a whole and its file keeps the new text; merging stops
  // at the direct children.
  EXPECT_EQ(read_file(r.to / "index" / "abc" / "f"), "new");
  EXPECT_EQ(read_file(r.to / "index" / "def" / "g"), "12345678");
  const auto copies = with_step(r.log_records(), "copy");
  // Each of the eleven items leaves a record, present or not, and index leaves two: a warning for
  // abc and the final ok, whose 8 bytes are def alone.
  ASSERT_EQ(copies.size(), 11u + 1u);
  std::vector<nlohmann::json> index;
  for (const auto& c : copies) {
    if (c["subtree"] == "index") index.push_back(c);
  }
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0]["level"], "warn");
  EXPECT_EQ(index[0]["status"], "already_exists");
  EXPECT_EQ(index[0]["path"], (r.to / "index" / "abc").string());
  EXPECT_EQ(index[1]["status"], "ok");
  EXPECT_EQ(index[1]["bytes"], 8);
}

TEST(Copy, FailedChildIsRecordedTheOthersCopiedAndASecondPassCopiesOnlyWhatIsMissing) {
  Roots r;
  make_file(r.from / "symbols" / "a" / "symbols.bin", "aaaa");
  fs::create_directories(r.from / "symbols");
  ASSERT_EQ(::mkfifo((r.from / "symbols" / "b").c_str(), 0600), 0);  // cannot be copied as a file
  make_file(r.from / "symbols" / "c", "cc");
  // copy_entry is called without the run around it, so the log holds only the copying records.
  const MigrationContext ctx{r.from, r.to, r.log, config::Harness::OpenCode};
  // The check on the next line guards this position: if the layout is reordered, the 8 has to
  // change with it.
  const StorageEntry& symbols = kStorageLayout[8];
  ASSERT_EQ(symbols.name, "symbols");
  {
    auto log = MigrationLog::open(r.log, ctx.harness);
    auto copied = copy_entry(ctx, symbols, log);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "one or more children failed to copy");
  }
  auto all = r.log_records();
  // Only the failed child is recorded: with an error in the entry there is no ok record for a and
  // c.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["level"], "error");
  EXPECT_EQ(all[0]["path"], (r.from / "symbols" / "b").string());
  EXPECT_EQ(read_file(r.to / "symbols" / "a" / "symbols.bin"), "aaaa");
  EXPECT_EQ(read_file(r.to / "symbols" / "c"), "cc");
  // The failed child's staging copy is left for the sweep.
  fs::remove(r.from / "symbols" / "b");
  make_file(r.from / "symbols" / "b", "bbb");
  {
    auto log = MigrationLog::open(r.log, ctx.harness);
    ASSERT_TRUE(copy_entry(ctx, symbols, log));
  }
  all = r.log_records();
  // One record from the first pass, which reopening the log keeps, and three from the second: a
  // and c are skipped, then the ok record counts the 3 bytes of b.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]["status"], "already_exists");
  EXPECT_EQ(all[2]["status"], "already_exists");
  EXPECT_EQ(all[3]["status"], "ok");
  EXPECT_EQ(all[3]["bytes"], 3);
  auto swept = cleanup_staging(r.to, config::Harness::OpenCode);
  ASSERT_TRUE(swept);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.to / "symbols")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // A staging copy left by the failed fifo would show up here as a further name.
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Copy, TrustListUnitedInOrderWithoutDuplicates) {
  Roots r;
  make_file(r.to / "trusted-filter-projects.json", R"(["a","b"])");
  make_file(r.from / "trusted-filter-projects.json", "[\"b\",\"c\",\"a\",\"c\"]\n \t");
  ASSERT_EQ(r.run(), kExitOk);
  // The new root's a and b come first; from the legacy list only c is added, once, and the
  // whitespace after its array is accepted.
  EXPECT_EQ(read_file(r.to / "trusted-filter-projects.json"), "[\"a\",\"b\",\"c\"]\n");
  for (const auto& c : with_step(r.log_records(), "copy")) {
    if (c["subtree"] == "trusted-filter-projects.json") {
      EXPECT_EQ(c["entries"], 3);
    }
  }
  EXPECT_FALSE(fs::exists(r.to / "trusted-filter-projects.json.lock"));
}

// The list keeps the form of the file already in the new root (the trust commands' object, or a
// host-state write's array), and the legacy root's form when there is none.
TEST(Copy, TrustListUnionKeepsTheDestinationForm) {
  struct Case {
    const char* destination;  // null: none
    const char* legacy;
    const char* united;
  };
  // An object comes out sorted and without a final newline, an array in order of first appearance
  // with one. In the first row /q united with /r, /a and /q gives /a, /q, /r; in the second /q and
  // /b stay ahead of the added /a.
  const Case cases[] = {
      {"{\n  \"trusted_projects\": [\n    \"/q\"\n  ]\n}", R"(["/r","/a","/q"])",
       "{\n  \"trusted_projects\": [\n    \"/a\",\n    \"/q\",\n    \"/r\"\n  ]\n}"},
      {R"(["/q","/b"])", R"({"trusted_projects":["/a","/q"]})", "[\"/q\",\"/b\",\"/a\"]\n"},
      {nullptr, R"({"trusted_projects":["/z","/a"]})", "{\n  \"trusted_projects\": [\n    \"/a\",\n    \"/z\"\n  ]\n}"},
      {nullptr, R"(["/z","/a","/z"])", "[\"/z\",\"/a\"]\n"},
  };
  for (const auto& c : cases) {
    // A fresh pair of roots for each case, since the markers of a finished run would stop the next
    // one from copying.
    Roots r;
    if (c.destination) make_file(r.to / "trusted-filter-projects.json", c.destination);
    make_file(r.from / "trusted-filter-projects.json", c.legacy);
    ASSERT_EQ(r.run(), kExitOk) << c.legacy;
    EXPECT_EQ(read_file(r.to / "trusted-filter-projects.json"), c.united) << c.legacy;
  }
}

TEST(Copy, MalformedLegacyTrustListFailsTheEntryAndKeepsTheNewFile) {
  // An object without the trusted_projects list, an entry that is not text, and a valid array with
  // text after it.
  for (const char* legacy : {R"({"a":1})", R"(["a",1])", R"(["a"] x)"}) {
    Roots r;
    make_file(r.to / "trusted-filter-projects.json", R"(["z"])");
    make_file(r.from / "trusted-filter-projects.json", legacy);
    make_file(r.from / "backups" / "b1", "backup");
    EXPECT_EQ(r.run(), kExitFailed) << legacy;
    EXPECT_EQ(read_file(r.to / "trusted-filter-projects.json"), R"(["z"])");
    // The later and earlier entries are still copied, but no marker is written.
    EXPECT_EQ(read_file(r.to / "opencode" / "backups" / "b1"), "backup");
    EXPECT_FALSE(fs::exists(source_marker_path(r.from)));
    EXPECT_FALSE(fs::exists(target_marker_path(r.to, config::Harness::OpenCode)));
    const auto failed = with_step(r.log_records(), "complete");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["status"], "failed");
  }
}

TEST(Copy, LinksAreCopiedAsLinksNeverFollowed) {
  Roots r;
  const auto backups = r.from / "backups";
  make_file(backups / "real" / "file", "data");
  // Followed, this link would pull the whole file system into the copy, and the loop below would
  // lead back into backups again and again.
  fs::create_symlink("/", backups / "to-root");
  fs::create_symlink("..", backups / "real" / "loop");
  fs::create_symlink("missing-target", backups / "dangling");
  fs::create_symlink("file", backups / "real" / "alias");
  // A shared directory that is itself a link moves as that link.
  fs::create_directories(r.dir / "bigdisk" / "semantic");
  make_file(r.dir / "bigdisk" / "semantic" / "vectors", "0123456789");
  fs::create_symlink(r.dir / "bigdisk" / "semantic", r.from / "semantic");
  ASSERT_EQ(r.run(), kExitOk);
  const auto dest = r.to / "opencode" / "backups";
  EXPECT_EQ(fs::read_symlink(dest / "to-root"), "/");
  EXPECT_EQ(fs::read_symlink(dest / "real" / "loop"), "..");
  EXPECT_EQ(fs::read_symlink(dest / "dangling"), "missing-target");
  EXPECT_EQ(fs::read_symlink(dest / "real" / "alias"), "file");
  EXPECT_EQ(read_file(dest / "real" / "file"), "data");
  EXPECT_TRUE(fs::is_symlink(r.to / "semantic"));
  const auto preflight = with_step(r.log_records(), "preflight");
  ASSERT_EQ(preflight.size(), 1u);
  // Only the 4 bytes of data count; the links weigh nothing, nor do the ten bytes behind the
  // semantic link.
  EXPECT_EQ(preflight[0]["bytes_source"], 4);
}

TEST(Copy, FilesKeepTheirPermissionBits) {
  Roots r;
  make_file(r.from / "warned_tools.json", "{}");
  // One item that is itself a file and one file inside a directory item are checked, with modes
  // 0600 and 0700.
  fs::permissions(r.from / "warned_tools.json", fs::perms::owner_read | fs::perms::owner_write);
  make_file(r.from / "bash-tasks" / "t1" / "run.sh", "#!/bin/sh\n");
  fs::permissions(r.from / "bash-tasks" / "t1" / "run.sh", fs::perms::owner_all);
  ASSERT_EQ(r.run(), kExitOk);
  EXPECT_EQ(fs::status(r.to / "opencode" / "warned_tools.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(r.to / "opencode" / "bash-tasks" / "t1" / "run.sh").permissions(), fs::perms::owner_all);
}

// ---- the run ----

TEST(Run, InsufficientSpaceEndsBeforeTheLock) {
  Roots r;
  make_file(r.from / "backups" / "b", std::string(50, 'x'));
  // The space required is twice the source, so 50 bytes need 100: 99 free is refused and 100, at
  // the end of the test, is enough.
  EXPECT_EQ(r.run({.free_bytes_override = 99}), kExitNoSpace);
  const auto all = r.log_records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["step"], "preflight");
  EXPECT_EQ(all[1]["level"], "error");
  EXPECT_EQ(all[1]["bytes_required"], 100);
  EXPECT_EQ(all[1]["ok"], false);
  EXPECT_FALSE(fs::exists(r.to / "opencode"));
  EXPECT_EQ(r.run({.free_bytes_override = 100}), kExitOk);
}

TEST(Run, LockHeldByALiveProcessEndsWithContention) {
  Roots r;
  fs::create_directories(lock_dir(r.to));
  LockHolder holder(lock_path(r.to), 1000);
  // Waiting for this line makes sure the holder has the lock before the run asks for it.
  ASSERT_EQ(holder.next_line(), "acquired");
  // The empty override is replaced by unlimited space in Roots::run, so the run gets as far as the
  // lock and gives up after 300 ms.
  EXPECT_EQ(r.run({.free_bytes_override = std::nullopt, .lock_timeout = std::chrono::milliseconds(300)}), kExitLockContention);
  const auto last = r.log_records().back();
  EXPECT_EQ(last["step"], "lock");
  EXPECT_EQ(last["status"], "timeout");
  EXPECT_EQ(last["path"], lock_path(r.to).string());
  EXPECT_FALSE(fs::exists(r.to / "opencode"));
}

TEST(Run, WaiterForAFinishedMigrationEndsUnderTheLock) {
  Roots r;
  fs::create_directories(r.from);
  fs::create_directories(lock_dir(r.to));
  LockHolder holder(lock_path(r.to), 1000);
  ASSERT_EQ(holder.next_line(), "acquired");
  // Plays the part of another migration that finishes while this run waits. The pause gives the
  // run time to pass its first marker check, and the markers are written before the release, so
  // whoever gets the lock next finds them. The jthread joins on leaving the test, before holder
  // and r, which it uses, are destroyed.
  std::jthread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    make_file(source_marker_path(r.from), "{}");
    make_file(target_marker_path(r.to, config::Harness::OpenCode), "{}");
    holder.release();
  });
  EXPECT_EQ(r.run({.free_bytes_override = std::nullopt, .lock_timeout = std::chrono::seconds(20)}), kExitOk);
  // The markers hold only {}, which parse_marker would refuse for its missing fields, so their
  // presence is enough to end the run.
  EXPECT_EQ(r.log_records().back()["step"], "marker_check_locked");
  EXPECT_EQ(r.log_records().back()["status"], "already_migrated");
}

TEST(Run, TargetMarkerUnwritableLeavesThePartialState) {
  Roots r;
  make_file(r.from / "warned_tools.json", "{}");
  // Something that cannot be replaced by a file where the target marker goes.
  make_file(target_marker_path(r.to, config::Harness::OpenCode) / "x", "");
  EXPECT_EQ(r.run(), kExitPartialMarkers);
  // The source marker is written first, so it is there although the target marker failed.
  EXPECT_TRUE(fs::exists(source_marker_path(r.from)));
  const auto last = r.log_records().back();
  EXPECT_EQ(last["step"], "marker");
  EXPECT_EQ(last["path"], target_marker_path(r.to, config::Harness::OpenCode).string());
  fs::remove_all(target_marker_path(r.to, config::Harness::OpenCode));
  const auto report = status_report(r.to, config::Harness::OpenCode, r.from);
  EXPECT_EQ(report["partial_state"], true);
  EXPECT_EQ(report["migrated"], false);
  // The next run skips what is there and writes both markers.
  EXPECT_EQ(r.run(), kExitOk);
  EXPECT_EQ(status_report(r.to, config::Harness::OpenCode, r.from)["partial_state"], false);
}

TEST(Run, MissingLegacyRootMarksOnlyTheTarget) {
  Roots r;
  // With nothing to copy no space is required, so even 0 free bytes pass.
  EXPECT_EQ(r.run({.free_bytes_override = 0}), kExitOk);
  EXPECT_TRUE(fs::exists(target_marker_path(r.to, config::Harness::OpenCode)));
  EXPECT_FALSE(fs::exists(r.from));
  std::vector<std::string> steps;
  for (const auto& rec : r.log_records()) steps.push_back(rec["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "preflight", "complete"}));
  EXPECT_EQ(r.log_records()[1]["bytes_source"], 0);
}

// ---- status and the staging sweep ----

TEST(Status, ReportsWhatTheMarkersSay) {
  TempDir dir;
  const auto to = dir / "new";
  // Without a legacy root the report leaves out the source fields; the comparison with the full
  // text pins the order of the keys too.
  EXPECT_EQ(protocol::dump_json(status_report(to, config::Harness::OpenCode, std::nullopt)),
            R"({"harness":"opencode","migrated":false,"target_root":")" + to.string() + "\"}");
  // An unreadable marker still counts as migrated; only details read from it, such as migrated_at,
  // are missing.
  make_file(target_marker_path(to, config::Harness::OpenCode), "garbage");
  const auto report = status_report(to, config::Harness::OpenCode, dir / "old");
  EXPECT_EQ(report["migrated"], true);
  EXPECT_EQ(report["marker_path"], target_marker_path(to, config::Harness::OpenCode).string());
  EXPECT_FALSE(report.contains("migrated_at"));
  EXPECT_EQ(report["source_marker_present"], false);
  EXPECT_EQ(report["partial_state"], false);
}

// root is named but not created, which lets a test start from a missing storage root.
struct SweepFixture : testing::Test {
  TempDir dir;
  fs::path root = dir / "root";
};

TEST_F(SweepFixture, RemovesOnlyStagingItemsOfTheSweptDirectories) {
  make_file(root / "index" / "staging-index-abc-123-456" / "deep" / "f", "x");
  make_file(root / "opencode" / "staging-warned_tools.json-warned_tools.json-1-2", "x");
  // The prefix is staging- with its dash and in lower case, so neither this name nor Staging-x is
  // swept.
  make_file(root / "index" / "staging", "keep");
  make_file(root / "index" / "Staging-x", "keep");
  make_file(root / "index" / ".trusted.tmp.1.2", "keep");
  make_file(root / "index" / "abc" / "staging-nested", "keep");  // not a swept directory
  make_file(root / "elsewhere" / "target" / "f", "keep");
  fs::create_directories(root / "semantic");
  // A staging name that is a link: the link goes, and the directory it points to keeps its file.
  fs::create_symlink(root / "elsewhere" / "target", root / "semantic" / "staging-link");
  auto swept = cleanup_staging(root, config::Harness::OpenCode);
  ASSERT_TRUE(swept) << swept.error().display();
  EXPECT_FALSE(swept->skipped_migration_running);
  // Three top items: the directory in index, counted once whatever it holds, the file in opencode
  // and the link in semantic.
  EXPECT_EQ(swept->removed, 3u);
  EXPECT_FALSE(fs::exists(root / "index" / "staging-index-abc-123-456"));
  EXPECT_FALSE(fs::is_symlink(root / "semantic" / "staging-link"));
  for (const auto& kept : {root / "index" / "staging", root / "index" / "Staging-x", root / "index" / ".trusted.tmp.1.2",
                           root / "index" / "abc" / "staging-nested", root / "elsewhere" / "target" / "f"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(lock_path(root)));
}

TEST_F(SweepFixture, NothingToSweep) {
  auto missing = cleanup_staging(root, config::Harness::Pi);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->removed, 0u);
  EXPECT_FALSE(fs::exists(root));
  fs::create_directories(root);
  auto empty = cleanup_staging(root, config::Harness::Pi);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->removed, 0u);
}

TEST_F(SweepFixture, UnlistableDirectoryFailsTheSweep) {
  make_file(root / "symbols", "not a directory");
  auto swept = cleanup_staging(root, config::Harness::OpenCode);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().code, std::errc::not_a_directory);
}

TEST_F(SweepFixture, SkippedWhileAMigrationHoldsTheLock) {
  const auto staging = root / "index" / "staging-index-abc-1-2";
  make_file(staging / "f", "being copied");
  fs::create_directories(lock_dir(root));
  LockHolder holder(lock_path(root), 1000);
  ASSERT_EQ(holder.next_line(), "acquired");
  // A held lock is no error: after 150 ms the sweep returns a result with the skipped flag set and
  // deletes nothing, since the staging item may still be in use.
  auto swept = cleanup_staging(root, config::Harness::OpenCode, std::chrono::milliseconds(150));
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->skipped_migration_running);
  EXPECT_TRUE(fs::exists(staging / "f"));
  // A holder that crashed leaves a lock the sweep may break.
  holder.kill();
  ASSERT_TRUE(fs::exists(lock_path(root)));
  swept = cleanup_staging(root, config::Harness::OpenCode);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, 1u);
}

}  // namespace
}  // namespace qor::migrate_storage
