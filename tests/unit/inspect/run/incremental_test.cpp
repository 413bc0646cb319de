// The incremental run of each Tier-2 category on real projects with the real scanners and a real
// cache: what a run scans (counted through a recording scanner around the real one), what it
// stores, the quick check that parses nothing, the project too large for a call graph, a failing
// scan, and the settle-bench lines.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "db/sqlite.h"
#include "inspect/cache/cache.h"
#include "inspect/run/incremental.h"
#include "inspect/worker_pool.h"
#include "parser/parse_count.h"
#include "storage/project_key.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace incremental_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::LogCapture;
using ::qor::test::make_tree;
using ::qor::test::TempDir;
using ::qor::test::write_file;
using C = InspectCategory;

// The tests loop over the categories in this order, all on one manager and one cache file. The
// first two judge a file by the whole project and may add a full rescan; Duplicates does not, so
// its expected scans often differ.
constexpr C kTier2[] = {C::DeadCode, C::UnusedExports, C::Duplicates};

// Each entry is a path, the first '=' and then the file's contents. The start function sits in the
// package's main file and used is imported by it, which leaves spare, a and b as the 3 unused
// exports the tests count. The two copies differ only in the function's name, so the duplicates
// report has something to find.
const std::vector<std::string> kProject = {
    R"(package.json={"name": "p", "main": "src/index.ts"})",
    "src/index.ts=import { used } from './util';\nexport function start(): number {\n  return used();\n}\n",
    "src/util.ts=export function used(): number {\n  return 1;\n}\nexport function spare(): number {\n  return 2;\n}\n",
    "src/copy_a.ts=export function a(xs: number[]): number {\n  let t = 0;\n  for (const x of xs) {\n"
    "    if (x > 2) { t += x * 2; } else { t -= x; }\n  }\n  return t;\n}\n",
    "src/copy_b.ts=export function b(xs: number[]): number {\n  let t = 0;\n  for (const x of xs) {\n"
    "    if (x > 2) { t += x * 2; } else { t -= x; }\n  }\n  return t;\n}\n",
};

// Sets QOR_SETTLE_BENCH_LOG to the empty text (or removes it) for one test.
class BenchVariable {
 public:
  // Saves the variable before changing it, so the destructor can put back what was there.
  explicit BenchVariable(bool set) {
    // The text is copied into a string, because the pointer getenv returns need not survive the
    // setenv or unsetenv below.
    if (const char* old = ::getenv("QOR_SETTLE_BENCH_LOG")) old_ = old;
    if (set) {
      ::setenv("QOR_SETTLE_BENCH_LOG", "", 1);
    } else {
      ::unsetenv("QOR_SETTLE_BENCH_LOG");
    }
  }
  // Restores an old value, even an empty one, and removes the variable only if it was absent
  // before. Without this, one test's setting would leak into later tests of the same process.
  ~BenchVariable() {
    if (old_) {
      ::setenv("QOR_SETTLE_BENCH_LOG", old_->c_str(), 1);
    } else {
      ::unsetenv("QOR_SETTLE_BENCH_LOG");
    }
  }

 private:
  // Empty when the variable was not set at all, which is not the same as being set to the empty
  // text.
  std::optional<std::string> old_;
};

class IncrementalRun : public ::testing::Test {
 protected:
  // Points the context at two separate temporary directories, so the cache file never lies among
  // the files of the project being scanned.
  void SetUp() override {
    // Far above the five files of kProject, so the call graph is built unless a test lowers the
    // limit.
    config_->max_callgraph_files = 5000;
    context_.project_root = root_.path();
    // Only the path is set; the directory is not created here. The test of refused categories
    // relies on its absence, and the test of damaged caches has to create it itself.
    context_.inspect_dir = storage_.path() / "inspect";
    // The context shares this object with the fixture, so a test that changes config_ between two
    // runs changes what the next run sees.
    context_.config = config_;
  }

  fs::path root() const { return root_.path(); }

  // One run of `category`; the files of each scan it asked for, relative to the root.
  CategoryOutcome run(C category, Tier2Scanner scanner = {}) {
    // After a call, scans_ describes that run alone. Checks on an earlier run's scans must
    // therefore come before the next call.
    scans_.clear();
    // An empty function stands for the real scanner, so a test passes one only to edit files or
    // fail in the middle of a run.
    if (!scanner) scanner = run_tier2_scanner;
    // The file list is recorded before the scanner is called, so a scan that fails is recorded
    // too. The references it captures live only as long as this call.
    auto recording = [&](const Tier2Job& job, worker_pool::WorkerPool& pool) {
      scans_.push_back(relative(job.files));
      return scanner(job, pool);
    };
    // The key has no scope, which means the whole project. Each run draws a fresh job id from the
    // manager, and the bench test matches its log lines by that id.
    return run_category_incrementally(manager_, make_job(context_, AggregateKey{std::nullopt, category}, manager_.next_job_id()),
                                      pool_, recording);
  }

  // Makes paths comparable with the lists in the tests and keeps their order. It goes by the
  // context's root and not by root(), because some tests move the context to a fresh directory for
  // each case.
  std::vector<std::string> relative(const std::vector<fs::path>& files) const {
    std::vector<std::string> out;
    for (const fs::path& f : files) out.push_back(f.lexically_relative(context_.project_root).string());
    return out;
  }

  // Opens the cache for wherever the context points now, through the same manager the runs use.
  // The reference is used after the local handle is gone, so the cache's lifetime must not depend
  // on that handle.
  Tier2Cache& cache() {
    auto opened = open_cache(manager_, context_.inspect_dir, context_.project_root);
    EXPECT_TRUE(opened);
    return **opened;
  }

  // The paths come in the order the cache returns them, and the tests compare them with sorted
  // lists, so that order counts as part of the result.
  std::vector<std::string> stored_paths(C category) {
    std::vector<std::string> out;
    auto stamps = cache().stored_stamps(category);
    EXPECT_TRUE(stamps);
    for (const StoredStamp& s : *stamps) out.push_back(s.file_path);
    return out;
  }

  // Reads the time straight from the database file over a second, read-only connection. It returns
  // -1 when the step fails or the category has no row, which fails the callers' check for a value
  // above 0.
  std::int64_t last_full_run(C category) {
    auto conn = db::Connection::open_read_only(cache().db_path());
    EXPECT_TRUE(conn);
    auto st = conn->prepare("SELECT last_full_run FROM tier2_meta WHERE category = ?1");
    const db::Param params[] = {category_name(category)};
    EXPECT_TRUE(st->bind_all(params));
    auto row = st->step();
    if (!row || !*row) return -1;
    return std::get<0>(*st->row<std::int64_t>());
  }

  // The project and the cache storage; both directories are new for each test.
  TempDir root_, storage_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  InspectContext context_;
  InspectManager manager_;
  inspect::WorkerPool pool_{2};
  // One inner list for each scan of the last run, in the order the scans were asked for.
  std::vector<std::vector<std::string>> scans_;
};

// The whole of kProject in path order. The manifest is a candidate like the sources, so
// package.json gets scanned and stored too. Comparisons are exact, so the order matters.
const std::vector<std::string> kAllFiles = {"package.json", "src/copy_a.ts", "src/copy_b.ts", "src/index.ts",
                                            "src/util.ts"};

// What the first run of each category scans: every candidate once for duplicates; twice for the
// categories that judge a file by the whole project (new files, then the full rescan).
TEST_F(IncrementalRun, FirstRunScansStoresAndReports) {
  make_tree(root(), kProject);
  for (C c : kTier2) {
    const CategoryOutcome outcome = run(c);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    const std::vector<std::vector<std::string>> expected_scans =
        c == C::Duplicates ? std::vector<std::vector<std::string>>{kAllFiles}
                           : std::vector<std::vector<std::string>>{kAllFiles, kAllFiles};
    EXPECT_EQ(scans_, expected_scans) << category_name(c);
    // For the categories scanned twice, the outcome lists each file once: it is not the sum of
    // both scans.
    EXPECT_EQ(relative(outcome.result->files), kAllFiles) << category_name(c);
    EXPECT_EQ(outcome.result->contributions.size(), kAllFiles.size()) << category_name(c);
    EXPECT_EQ(stored_paths(c), kAllFiles) << category_name(c);
    // Duplicates gets this time too, although it made only a single scan.
    EXPECT_GT(last_full_run(c), 0) << category_name(c);
  }
  // The reports see the project: spare() is exported and never imported; the two copies repeat.
  EXPECT_EQ(cache().cached_aggregate({std::nullopt, C::UnusedExports})->value()["count"], 3);
  EXPECT_GE(cache().cached_aggregate({std::nullopt, C::Duplicates})->value()["count"], 1);
  // Only an explicit false fails here; the exact value is checked in the test of the call graph
  // limit.
  EXPECT_NE(cache().cached_aggregate({std::nullopt, C::DeadCode})->value()["callgraph_available"], false);
}

TEST_F(IncrementalRun, UnchangedProjectIsAnsweredByTheQuickCheckWithoutParsing) {
  make_tree(root(), kProject);
  for (C c : kTier2) {
    const CategoryOutcome first = run(c);
    ASSERT_TRUE(first.result);
    // Read before the second run, because that run moves the stored time.
    const std::int64_t before = last_full_run(c);
    // Taken after the first run, so that any difference seen below comes from the second run
    // alone.
    const std::uint64_t parses = parser::parses_started();
    const CategoryOutcome second = run(c);
    ASSERT_TRUE(second.result) << second.result.error();
    EXPECT_EQ(parser::parses_started(), parses) << category_name(c);
    EXPECT_TRUE(scans_.empty()) << category_name(c);
    // Empty lists say that nothing was read anew, while the report below is still the complete
    // stored one.
    EXPECT_TRUE(second.result->files.empty());
    EXPECT_TRUE(second.result->contributions.empty());
    EXPECT_EQ(second.result->report, first.result->report);
    // A quick-check hit still moves the time forward, and by at least 1, so it grows even when
    // both runs fall within one tick of the clock.
    EXPECT_GE(last_full_run(c), before + 1) << category_name(c);
  }
}

TEST_F(IncrementalRun, TouchedFileOnlyGetsItsStampRewritten) {
  make_tree(root(), kProject);
  for (C c : kTier2) ASSERT_TRUE(run(c).result);
  const fs::path util = root() / "src/util.ts";
  // The contents stay the same, so the stamp differs while the hash still matches. Five seconds is
  // enough to show even on file systems with coarse timestamps.
  const auto moved = fs::last_write_time(util) + std::chrono::seconds(5);
  fs::last_write_time(util, moved);
  // The file is touched once, yet each category meets the change on its own, because stamps are
  // stored per category.
  for (C c : kTier2) {
    // Read before the run, since the run may store the aggregate again. A missing one becomes a
    // null value, which would then differ from the run's report.
    const json before = cache().cached_aggregate({std::nullopt, c})->value_or(json());
    const CategoryOutcome outcome = run(c);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_TRUE(scans_.empty()) << category_name(c);
    EXPECT_TRUE(outcome.result->files.empty());
    EXPECT_EQ(outcome.result->contributions.size(), kAllFiles.size()) << "the stored report comes with its rows";
    EXPECT_EQ(outcome.result->report, before);
    const std::vector<StoredStamp> stamps = *cache().stored_stamps(c);
    const auto it = std::find_if(stamps.begin(), stamps.end(), [](const StoredStamp& s) { return s.file_path == "src/util.ts"; });
    ASSERT_NE(it, stamps.end());
    // If the old time stayed in the cache, each later run would miss the quick check and have to
    // hash the file again.
    EXPECT_EQ(it->stamp.mtime, parser::stat_file(util)->mtime) << category_name(c);
    // The next run is a quick-check hit again.
    EXPECT_TRUE(run(c).result->files.empty());
    EXPECT_TRUE(scans_.empty());
  }
}

// Edited, deleted and newly ignored files: what is scanned and what is stored afterwards.
TEST_F(IncrementalRun, ChangedFilesAreRescannedAndVanishedOnesLoseTheirRows) {
  struct Case {
    const char* name;
    // Takes the root as an argument because each case works in a directory of its own.
    std::function<void(const fs::path&)> change;
    std::vector<std::string> stored_after;
    std::vector<std::vector<std::string>> duplicates_scans;  // the others also rescan every candidate
  };
  // Deleting a file and ignoring it must leave the same rows behind, so both cases share this
  // list.
  const std::vector<std::string> without_b = {"package.json", "src/copy_a.ts", "src/index.ts", "src/util.ts"};
  // In the two cases that remove a file the list of scans is empty, as no remaining file has new
  // contents. The ignore file itself is not a candidate and shows up in no list.
  const Case cases[] = {
      {"edited",
       [](const fs::path& r) { write_file(r / "src/copy_b.ts", "export function b(): number {\n  return 7;\n}\n"); },
       kAllFiles,
       {{"src/copy_b.ts"}}},
      {"deleted", [](const fs::path& r) { fs::remove(r / "src/copy_b.ts"); }, without_b, {}},
      {"newly ignored", [](const fs::path& r) { write_file(r / ".qorignore", "copy_b.ts\n"); }, without_b, {}},
      {"added",
       [](const fs::path& r) { write_file(r / "src/extra.ts", "export const extra = 1;\n"); },
       {"package.json", "src/copy_a.ts", "src/copy_b.ts", "src/extra.ts", "src/index.ts", "src/util.ts"},
       {{"src/extra.ts"}}},
  };
  for (const Case& k : cases) {
    // New directories keep one case's changes from the next. Moving both the root and the cache
    // directory makes the shared manager work on another cache.
    TempDir fresh_root, fresh_storage;
    context_.project_root = fresh_root.path();
    context_.inspect_dir = fresh_storage.path() / "inspect";
    make_tree(fresh_root.path(), kProject);
    // All categories must have stored the original state before the change, or the runs below
    // would be first runs that scan everything.
    for (C c : kTier2) ASSERT_TRUE(run(c).result);
    k.change(fresh_root.path());
    for (C c : kTier2) {
      const CategoryOutcome outcome = run(c);
      ASSERT_TRUE(outcome.result) << k.name << ": " << outcome.result.error();
      std::vector<std::vector<std::string>> expected = k.duplicates_scans;
      // For the edited file, dead code expects copy_b.ts alone and then all five files. For the
      // deleted one it expects a single scan of the remaining four, since a lost file can change
      // the verdict on the others.
      if (c != C::Duplicates) expected.push_back(k.stored_after);
      EXPECT_EQ(scans_, expected) << k.name << " " << category_name(c);
      EXPECT_EQ(stored_paths(c), k.stored_after) << k.name << " " << category_name(c);
      // A second run finds everything in place.
      const CategoryOutcome again = run(c);
      ASSERT_TRUE(again.result);
      // This looks at the second run, because run() has cleared the scans of the first.
      EXPECT_TRUE(scans_.empty()) << k.name << " " << category_name(c);
      EXPECT_EQ(again.result->report, outcome.result->report) << k.name << " " << category_name(c);
    }
  }
}

TEST_F(IncrementalRun, FileAboveTheHashLimitIsRescannedEveryRun) {
  make_tree(root(), {"src/a.ts=export const a = 1;\n"});
  // 4 * 1024 * 1024 + 1 is 4194305 bytes, one byte over the limit. The '#' characters make the
  // file a single Ruby comment, so it holds no code that could repeat.
  write_file(root() / "big.rb", std::string(4 * 1024 * 1024 + 1, '#'));
  ASSERT_TRUE(run(C::Duplicates).result);
  // Two rounds show that a rescan does not settle the matter: without a content hash nothing
  // proves the file unchanged, so the following run has to read it again.
  for (int i = 0; i < 2; ++i) {
    const CategoryOutcome outcome = run(C::Duplicates);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // The small file keeps its stored row. Duplicates is used because it adds no full rescan that
    // would hide this.
    EXPECT_EQ(scans_, (std::vector<std::vector<std::string>>{{"big.rb"}}));
    EXPECT_EQ(relative(outcome.result->files), std::vector<std::string>{"big.rb"});
  }
}

TEST_F(IncrementalRun, ManifestEditForcesAFullRescan) {
  make_tree(root(), kProject);
  // Duplicates is left out, because it has no full rescan to force.
  for (C c : {C::DeadCode, C::UnusedExports}) {
    ASSERT_TRUE(run(c).result);
  }
  // The sources stay untouched; only the new bin entry changes which of them count as entry
  // points.
  write_file(root() / "package.json", R"({"name": "p", "main": "src/index.ts", "bin": "src/copy_a.ts"})");
  for (C c : {C::DeadCode, C::UnusedExports}) {
    const CategoryOutcome outcome = run(c);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // The changed manifest is scanned first as an ordinary changed file. The second scan covers
    // all files, because a new entry point can change the verdict on files that were not edited.
    EXPECT_EQ(scans_, (std::vector<std::vector<std::string>>{{"package.json"}, kAllFiles})) << category_name(c);
    EXPECT_EQ(relative(outcome.result->files), kAllFiles);
  }
  // copy_a.ts is now an entry of the package too: its export is no longer reported.
  EXPECT_EQ(cache().cached_aggregate({std::nullopt, C::UnusedExports})->value()["count"], 2);
}

TEST_F(IncrementalRun, EmptyProjectStoresTheReportOfNothing) {
  // The name has no source extension, so the list of candidates is empty.
  make_tree(root(), {"README=nothing to parse\n"});
  for (C c : kTier2) {
    const CategoryOutcome outcome = run(c);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // With no candidates the scanner is not called at all, not even with an empty list and not
    // even on the first run.
    EXPECT_TRUE(scans_.empty()) << category_name(c);
    EXPECT_EQ(outcome.result->report["count"], 0);
    EXPECT_TRUE(stored_paths(c).empty());
    // The report is stored although there are no rows to go with it, so an empty project also has
    // a current answer.
    EXPECT_TRUE(cache().cached_aggregate({std::nullopt, c})->has_value()) << category_name(c);
  }
}

TEST_F(IncrementalRun, DeadCodeBeyondTheCallGraphLimitIsStoredAsCurrentUntilTheLimitMoves) {
  make_tree(root(), kProject);
  // The project has five files, so a limit of 2 rules out the call graph.
  config_->max_callgraph_files = 2;
  const LogCapture capture("info");
  // Keeps a value inherited from the environment from adding bench lines to the captured log.
  const BenchVariable unset(false);
  const CategoryOutcome first = run(C::DeadCode);
  ASSERT_TRUE(first.result) << first.result.error();
  const std::string skip =
      "[qor] tier2 dead_code: skipping callgraph snapshot — 5 files exceeds max_callgraph_files=2; reporting dead_code "
      "as callgraph_unavailable (raise lsp.max_callgraph_files or scope the repo)";
  std::size_t skips = 0;
  // Taken by value, because the trailing newline is cut off before the comparison with the full
  // text.
  for (std::string line : LogCapture::lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line == skip) ++skips;
  }
  EXPECT_EQ(skips, 3u) << "the scan, the full rescan and the report each try";
  EXPECT_EQ(first.result->report["callgraph_available"], false);
  EXPECT_EQ(first.result->report["scanned_files"], 5);
  EXPECT_EQ(first.result->report["max_callgraph_files"], 2);
  // A count of 0 would read as "no dead code", so a report without analysis carries no count.
  EXPECT_FALSE(first.result->report.contains("count"));
  EXPECT_EQ(stored_paths(C::DeadCode), kAllFiles) << "the outcome is stored like any other";

  const CategoryOutcome second = run(C::DeadCode);
  ASSERT_TRUE(second.result);
  EXPECT_TRUE(scans_.empty()) << "answered by the quick check";
  EXPECT_EQ(second.result->report, first.result->report);

  // A raised limit admits the project: analysed at once, though no file changed.
  config_->max_callgraph_files = 5000;
  // The stored answer was current only for the old limit. The quick check must therefore take the
  // limit into account as well as the files' stamps.
  const CategoryOutcome third = run(C::DeadCode);
  ASSERT_TRUE(third.result) << third.result.error();
  EXPECT_FALSE(scans_.empty());
  EXPECT_EQ(third.result->report["callgraph_available"], true);
  EXPECT_EQ(stored_paths(C::DeadCode), kAllFiles);
  // Under the new limit the project settles again, and the check below finds no scan.
  EXPECT_TRUE(run(C::DeadCode).result);
  EXPECT_TRUE(scans_.empty());
}

// Looks for one entry by file and symbol. The report is const, so indexing cannot create a missing
// key: callers must pass a report that has an items list.
bool reports_symbol(const json& report, std::string_view file, std::string_view symbol) {
  for (const json& item : report["items"]) {
    if (item["file"] == file && item["symbol"] == symbol) return true;
  }
  return false;
}

// An edit made after the run's call graph was read is stored as what the run saw, so the next run
// takes it up instead of keeping the old answer as current.
TEST_F(IncrementalRun, DeadCodeEditDuringTheRunIsTakenUpByTheNextRun) {
  make_tree(root(), kProject);
  int scans = 0;
  auto editing = [&](const Tier2Job& job, worker_pool::WorkerPool& pool) {
    // The second scan is the full rescan, whose snapshot is already built.
    if (++scans == 2) {
      // The edit keeps both old functions and adds late, so the presence of that one symbol tells
      // which version of the file a report was built from.
      write_file(root() / "src/util.ts",
                 "export function used(): number {\n  return 1;\n}\nexport function spare(): number {\n  return 2;\n}\n"
                 "export function late(): number {\n  return 3;\n}\n");
    }
    return run_tier2_scanner(job, pool);
  };
  const CategoryOutcome first = run(C::DeadCode, editing);
  ASSERT_TRUE(first.result) << first.result.error();
  // Without a second scan the edit would never have happened and the checks below would prove
  // nothing.
  ASSERT_EQ(scans, 2);
  EXPECT_TRUE(reports_symbol(first.result->report, "src/util.ts", "spare")) << first.result->report.dump();
  // The edit came after the call graph was read, so the new function must be missing from this
  // report.
  EXPECT_FALSE(reports_symbol(first.result->report, "src/util.ts", "late"));

  const CategoryOutcome second = run(C::DeadCode);
  ASSERT_TRUE(second.result) << second.result.error();
  // The stored state differs from the file on disk, which is what stops the quick check from
  // answering here.
  EXPECT_FALSE(scans_.empty());
  EXPECT_TRUE(reports_symbol(second.result->report, "src/util.ts", "late")) << second.result->report.dump();
}

// The cache is only a cache: a file that is no database, or a row that does not decode, is moved
// aside and the run rebuilds a new file, saying so once.
TEST_F(IncrementalRun, DamagedCacheIsSetAsideAndRebuilt) {
  struct Case {
    const char* name;
    // Gets the path of the database the next run will open; that file need not exist yet.
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& db) {
         // 100 repeats of 21 characters make 2100 bytes, well past the 100-byte header of an
         // SQLite file, so it is refused for its contents and not for being short.
         std::string garbage;
         for (int i = 0; i < 100; ++i) garbage += "not a database at all";
         write_file(db, garbage);
       }},
      {"bad file hash",
       [this](const fs::path& db) {
         // A real run builds a valid cache first, so that only a single value in it is bad. The
         // database still opens, and the damage shows only when the row is decoded. A failing
         // ASSERT leaves just this lambda, not the test.
         ASSERT_TRUE(run(C::Duplicates).result);
         auto conn = db::Connection::open(db);
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->execute("UPDATE tier2_contributions SET file_hash = 'zz' WHERE file_path = 'src/util.ts'"));
       }},
  };
  for (const Case& k : cases) {
    TempDir fresh_root, fresh_storage;
    context_.project_root = fresh_root.path();
    context_.inspect_dir = fresh_storage.path() / "inspect";
    // The first case writes the file before any run has had a chance to create the directory.
    fs::create_directories(context_.inspect_dir);
    make_tree(fresh_root.path(), kProject);
    // The name must be the one the cache derives from the project's root; otherwise the damage
    // would land in a file nobody opens.
    const fs::path db = context_.inspect_dir / (storage::project_cache_key(fresh_root.path()) + ".sqlite");
    k.damage(db);
    // Starts after the damage is done, so messages from the run inside the second case are not
    // counted.
    const LogCapture capture("warn");
    const CategoryOutcome outcome = run(C::Duplicates);
    ASSERT_TRUE(outcome.result) << k.name << ": " << outcome.result.error();
    EXPECT_GE(outcome.result->report["count"], 1) << k.name;
    EXPECT_EQ(stored_paths(C::Duplicates), kAllFiles) << k.name;
    EXPECT_TRUE(fs::exists(db.native() + ".damaged")) << k.name;
    // A second run must find the rebuilt file in order. If it set the cache aside again, the count
    // below would be 2.
    ASSERT_TRUE(run(C::Duplicates).result);
    std::size_t said = 0;
    // Adds 1 for each line that holds the text and 0 for the others.
    for (const std::string& line : LogCapture::lines()) said += line.find("moved aside") != std::string::npos;
    EXPECT_EQ(said, 1u) << k.name;
  }
}

TEST_F(IncrementalRun, FailingScanLeavesTheCacheAsItWas) {
  make_tree(root(), kProject);
  ASSERT_TRUE(run(C::Duplicates).result);
  const std::vector<StoredStamp> before = *cache().stored_stamps(C::Duplicates);
  const json report = **cache().cached_aggregate({std::nullopt, C::Duplicates});
  // A real change of contents, so the run cannot be answered from the cache and has to call the
  // scanner.
  write_file(root() / "src/util.ts", "export function used(): number {\n  return 3;\n}\n");
  auto failing = [](const Tier2Job& job, worker_pool::WorkerPool&) {
    return failed_category_outcome(job, "grammar refused\nby the runtime", std::chrono::nanoseconds(0));
  };
  const CategoryOutcome outcome = run(C::Duplicates, failing);
  ASSERT_FALSE(outcome.result);
  // The text names the category and the phase, then gives the scanner's message with its line
  // break kept.
  EXPECT_EQ(outcome.result.error(), "duplicates incremental scan failed: grammar refused\nby the runtime");
  const std::vector<StoredStamp> after = *cache().stored_stamps(C::Duplicates);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].file_path, before[i].file_path);
    // The old stamp of the edited file must stay. A new one would make the failed run's change
    // look already processed, and the next run would skip it.
    EXPECT_EQ(after[i].stamp, before[i].stamp) << after[i].file_path;
  }
  // Looks the report up by the hash of the rows stored now, which shows that rows and report still
  // belong together.
  EXPECT_EQ(cache().aggregate_for_hash(C::Duplicates, *cache().contribution_set_hash(C::Duplicates))->value(), report);

  // The full rescan's failure has its own text.
  make_tree(root(), {"src/more.ts=export const more = 1;\n"});
  // This run uses the real scanner and fills the cache, so the next one has a stored state to
  // compare with.
  ASSERT_TRUE(run(C::UnusedExports).result);
  write_file(root() / "src/more.ts", "export const more = 2;\nexport const most = 3;\n");
  int calls = 0;
  // The first call scans the changed file and succeeds; the second is the full rescan, and only
  // that one fails.
  auto second_fails = [&](const Tier2Job& job, worker_pool::WorkerPool& pool) {
    if (++calls == 1) return run_tier2_scanner(job, pool);
    return failed_category_outcome(job, "out of memory", std::chrono::nanoseconds(0));
  };
  const CategoryOutcome rescan = run(C::UnusedExports, second_fails);
  ASSERT_FALSE(rescan.result);
  EXPECT_EQ(rescan.result.error(), "unused_exports full rescan after entry-point cache miss failed: out of memory");
}

TEST_F(IncrementalRun, RefusesCategoriesWithoutAnIncrementalRun) {
  make_tree(root(), kProject);
  struct Case {
    C category;
    const char* error;
  };
  // The messages tell two groups apart: categories that belong to another tier, and categories
  // that are switched off.
  const Case cases[] = {
      {C::Metrics, "inspect category 'metrics' is not a Tier 2 category"},
      {C::Diagnostics, "inspect category 'diagnostics' is not a Tier 2 category"},
      {C::Complexity, "inspect category 'complexity' is disabled in v0.33"},
      {C::ApiSurface, "inspect category 'api_surface' is disabled in v0.33"},
  };
  for (const Case& c : cases) {
    const CategoryOutcome outcome = run(c.category);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), c.error);
    // The refusal comes before any scanner is asked.
    EXPECT_TRUE(scans_.empty());
  }
  // Calls the scanner directly, past the check in the incremental run, to reach the scanner's own
  // refusal. The job id plays no part in the message.
  Tier2Job job = make_job(context_, AggregateKey{std::nullopt, C::CircularDeps}, 9);
  EXPECT_EQ(run_tier2_scanner(job, pool_).result.error(), "inspect category 'circular_deps' is not an active Tier 2 scanner");
  EXPECT_FALSE(fs::exists(context_.inspect_dir)) << "a refused run opens no cache";
}

TEST_F(IncrementalRun, SettleBenchLinesFrameEveryRun) {
  make_tree(root(), kProject);
  // Being set is what counts here, even with an empty value.
  const BenchVariable set(true);
  const LogCapture capture("info");
  const CategoryOutcome first = run(C::UnusedExports);
  const CategoryOutcome second = run(C::UnusedExports);
  std::vector<std::string> bench;
  for (std::string line : LogCapture::lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.find("settle bench: tier2_category") != std::string::npos) bench.push_back(line);
  }
  // Two runs with a start and an end line each.
  ASSERT_EQ(bench.size(), 4u);
  // The start line gives the number of candidates, not of files to scan, so the second run also
  // says 5 although it scans none.
  EXPECT_EQ(bench[0], fmt::format("[qor] settle bench: tier2_category_start category=unused_exports job_id={} files=5",
                                  first.job_id));
  // The duration differs from run to run, so the text before and after it is checked separately.
  EXPECT_TRUE(bench[1].starts_with(fmt::format(
      "[qor] settle bench: tier2_category_end category=unused_exports job_id={} status=success total_ms=", first.job_id)))
      << bench[1];
  EXPECT_TRUE(bench[1].ends_with(" scanned_files=5 contributions=5 count=3")) << bench[1];
  EXPECT_EQ(bench[2], fmt::format("[qor] settle bench: tier2_category_start category=unused_exports job_id={} files=5",
                                  second.job_id));
  // The quick check scanned nothing, yet the count of 3 is still given, taken from the stored
  // report.
  EXPECT_TRUE(bench[3].ends_with(" scanned_files=0 contributions=0 count=3")) << bench[3];
}

}  // namespace
}  // namespace incremental_test
}  // namespace qor::inspect::manager
