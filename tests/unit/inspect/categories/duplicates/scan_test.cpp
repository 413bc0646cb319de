// The duplicates scan and aggregate: the report built from rows (groups, nesting, order, caps,
// counts), real scans of small projects, and the files that must not take the report away (gone,
// unreadable, not UTF-8) beside the failures that still fail the run.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inspect/run/manager_test_support.h"
#include "inspect/categories/duplicates/fragments.h"
#include "inspect/categories/duplicates/scan.h"
#include "inspect/scanners/skipped_language.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"
#include "temp_dir.h"

namespace qor::inspect::scanners::duplicates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qor::test::TempDir;

// A single pool, built on the first call and shared by the tests that run a scan, so they don't
// each start and stop their own.
worker_pool::WorkerPool& pool() {
  static worker_pool::WorkerPool instance(4, "qor-test-dup");
  return instance;
}

// Builds a row as a scan would store it, with the record passed through to_json, so that aggregate
// has to read it back. The path is copied before file is moved into the record; swapping those
// steps would leave the path unspecified.
manager::FileContribution row(std::string file, std::vector<DuplicateFragment> fragments) {
  manager::FileContribution r;
  r.path = file;
  r.contribution = to_json(DuplicateContribution{std::move(file), std::move(fragments)});
  r.category = manager::InspectCategory::Duplicates;
  return r;
}

// The "files" lists of the report's items, in item order.
std::vector<std::vector<std::string>> group_files(const json& report) {
  std::vector<std::vector<std::string>> out;
  for (const auto& item : report["items"]) out.push_back(item["files"].get<std::vector<std::string>>());
  return out;
}

using Files = std::vector<std::vector<std::string>>;

// Without rows the report still has its full set of members, with zeros and empty arrays, so a
// consumer need not test for missing ones.
TEST(DuplicateAggregate, EmptyRows) {
  EXPECT_EQ(aggregate({}, {}, true), json::parse(R"({"count":0,"drill_down_capped":false,"groups_count":0,
      "items":[],"languages_skipped":[],"scanned_files":0,"top":[],"total_groups":0})"));
}

TEST(DuplicateAggregate, SharedFunctionIsOneGroupWithItsBlocksNested) {
  // Hash f is at a.ts:1-10 and b.ts:5-14. Block b lies inside it in both files (2-9 and 6-13), so
  // it makes no group of its own. u1 and u2 have equal cost but different hashes, each found once,
  // so they make none either.
  const auto report = aggregate({row("a.ts", {{"f", 1, 10, 50}, {"b", 2, 9, 30}, {"u1", 12, 14, 25}}),
                                 row("b.ts", {{"u2", 1, 3, 25}, {"f", 5, 14, 50}, {"b", 6, 13, 30}})},
                                {}, true);
  // The sample members repeat the group's first place, and the entries of top carry only the cost
  // and the places.
  EXPECT_EQ(report, json::parse(R"({"count":1,"drill_down_capped":false,"groups_count":1,
      "items":[{"cost":50,"files":["a.ts:1-10","b.ts:5-14"],"sample_end_line":10,"sample_file":"a.ts",
                "sample_start_line":1}],
      "languages_skipped":[],"scanned_files":2,"top":[{"cost":50,"files":["a.ts:1-10","b.ts:5-14"]}],
      "total_groups":1})"));
}

TEST(DuplicateAggregate, Cases) {
  struct Case {
    const char* label;
    std::vector<manager::FileContribution> rows;
    Files files;
  };
  // Each case lists the groups expected, in report order. In block_also_in_third_file, b is nested
  // in f in a.ts and b.ts, but c.ts:20-22 has no f around it; that one free place keeps the group,
  // and the nested places are listed too. In report_order, h3 leads with cost 40; the groups of
  // cost 30 follow by sample: a.ts:1, b.ts:1, b.ts:5.
  const std::vector<Case> cases = {
      // Function and body on the same lines: the smaller hash stands for the pair, whatever the
      // fragments' order in the record.
      {"equal_range_smaller_hash",
       {row("a.ts", {{"y", 1, 5, 30}, {"x", 1, 5, 40}}), row("b.ts", {{"x", 3, 7, 40}, {"y", 3, 7, 30}})},
       {{"a.ts:1-5", "b.ts:3-7"}}},
      // Same start line: the one that ends later counts, the other is nested.
      {"same_start_longer_first",
       {row("a.ts", {{"q", 1, 5, 30}, {"p", 1, 10, 40}}), row("b.ts", {{"q", 1, 5, 30}, {"p", 1, 10, 40}})},
       {{"a.ts:1-10", "b.ts:1-10"}}},
      // A block nested in the shared function but also alone in a third file: reported with all
      // of its places.
      {"block_also_in_third_file",
       {row("a.ts", {{"f", 1, 10, 50}, {"b", 2, 4, 30}}), row("b.ts", {{"f", 1, 10, 50}, {"b", 2, 4, 30}}),
        row("c.ts", {{"b", 20, 22, 30}})},
       {{"a.ts:1-10", "b.ts:1-10"}, {"a.ts:2-4", "b.ts:2-4", "c.ts:20-22"}}},
      {"twice_in_one_file", {row("a.ts", {{"d", 1, 3, 30}, {"d", 10, 12, 30}})}, {{"a.ts:1-3", "a.ts:10-12"}}},
      // Overlapping without containment counts as nested too.
      {"overlap_is_nested",
       {row("a.ts", {{"o", 1, 5, 30}, {"v", 5, 8, 30}}), row("b.ts", {{"o", 1, 5, 30}, {"v", 5, 8, 30}})},
       {{"a.ts:1-5", "b.ts:1-5"}}},
      // Cost first, then sample file, then sample start line; places sorted by file and line.
      {"report_order",
       {row("b.ts", {{"h1", 1, 2, 30}, {"h2", 5, 6, 30}, {"h3", 9, 9, 40}}),
        row("a.ts", {{"h4", 1, 1, 30}}), row("c.ts", {{"h2", 1, 2, 30}, {"h1", 4, 5, 30}, {"h3", 7, 8, 40}}),
        row("d.ts", {{"h4", 1, 1, 30}})},
       {{"b.ts:9-9", "c.ts:7-8"}, {"a.ts:1-1", "d.ts:1-1"}, {"b.ts:1-2", "c.ts:4-5"}, {"b.ts:5-6", "c.ts:1-2"}}},
      // A row that does not read takes part in nothing.
      {"unreadable_row", {row("a.ts", {{"z", 1, 3, 30}}), manager::FileContribution{}}, {}},
  };
  // Only the places and their order are compared here; costs and counts are left to the other
  // tests.
  for (const auto& c : cases) EXPECT_EQ(group_files(aggregate(c.rows, {}, true)), c.files) << c.label;

  // A default-constructed row stands between two good ones. It is left out of scanned_files, which
  // is 2 and not 3, and does not stop z in a.ts and c.ts from forming a group.
  const auto unreadable = aggregate({row("a.ts", {{"z", 1, 3, 30}}), manager::FileContribution{},
                                     row("c.ts", {{"z", 1, 3, 30}})},
                                    {"ruby"}, true);
  EXPECT_EQ(unreadable["scanned_files"], 2);
  EXPECT_EQ(unreadable["count"], 1);
  EXPECT_EQ(unreadable["languages_skipped"], json::array({"ruby"}));
}

TEST(DuplicateAggregate, Caps) {
  // Gives a.ts and b.ts the same fragments, so that each hash is found twice and makes one group.
  const auto rows_of = [](int groups) {
    std::vector<manager::FileContribution> rows;
    for (const char* file : {"a.ts", "b.ts"}) {
      std::vector<DuplicateFragment> fragments;
      for (int g = 0; g < groups; ++g) {
        fragments.push_back({fmt::format("{:04}", g), static_cast<std::uint32_t>(g + 1),
                             static_cast<std::uint32_t>(g + 1), static_cast<std::uint32_t>(20 + g)});
      }
      rows.push_back(row(file, fragments));
    }
    return rows;
  };
  struct Case {
    int groups;
    bool cap;
    std::size_t items;
    bool capped;
  };
  // The cap is 100 items. Exactly 100 groups is not reported as capped, 101 is, and with the cap
  // turned off all 101 items stay.
  for (const Case c : {Case{101, true, 100, true}, Case{100, true, 100, false}, Case{101, false, 101, false}}) {
    const auto report = aggregate(rows_of(c.groups), {}, c.cap);
    EXPECT_EQ(report["items"].size(), c.items) << c.groups;
    EXPECT_EQ(report["drill_down_capped"], c.capped) << c.groups;
    // The counts cover all groups found, including those cut from items.
    EXPECT_EQ(report["count"], c.groups);
    EXPECT_EQ(report["total_groups"], c.groups);
    EXPECT_EQ(report["groups_count"], c.groups);
    ASSERT_EQ(report["top"].size(), 3u);
    EXPECT_EQ(report["top"][0], json::parse(fmt::format(R"({{"cost":{},"files":["a.ts:{}-{}","b.ts:{}-{}"]}})",
                                                        20 + c.groups - 1, c.groups, c.groups, c.groups, c.groups)));
  }
}

TEST(DuplicateSkippedLanguages, BothSettings) {
  const std::vector<fs::path> paths = {"a.rb", "b.ts", "Makefile", "c.py", "d.rb", "e.yaml", "f.java", "g.c"};
  // Steps through the paths until no name is left. The cursor must then be at the end, which shows
  // that paths without a name to report were passed over and did not end the walk.
  const auto names = [&](SkippedLanguageSetting setting) {
    std::vector<std::string> out;
    std::size_t cursor = 0;
    while (auto name = next_skipped_language(paths, cursor, setting)) out.emplace_back(*name);
    EXPECT_EQ(cursor, paths.size());
    return out;
  };
  // Names come in path order and repeat, ruby twice here; the scan's report lists each language
  // once. The two settings differ: Makefile gives "unknown" only for duplicates, while Python and
  // C are named only for unused exports.
  EXPECT_EQ(names(SkippedLanguageSetting::Duplicates), (std::vector<std::string>{"ruby", "unknown", "ruby", "java"}));
  EXPECT_EQ(names(SkippedLanguageSetting::UnusedExports),
            (std::vector<std::string>{"ruby", "python", "ruby", "java", "c"}));  // data files are never named
}

// The category is set on both the job and its key, so the two agree. The job id of 7 is an
// arbitrary mark that the failure test looks for in the outcome.
manager::Tier2Job job_for(const fs::path& root, std::vector<fs::path> files) {
  manager::Tier2Job job;
  job.project_root = root;
  job.files = std::move(files);
  job.category = manager::InspectCategory::Duplicates;
  job.key.category = manager::InspectCategory::Duplicates;
  job.job_id = 7;
  return job;
}

const char* const kSharedFunction = R"(function total(items, rate) {
  let sum = 0;
  for (const item of items) {
    if (item.price > 100) sum += item.price * rate;
    else sum += item.price;
  }
  return Math.round(sum * 100) / 100;
}
)";

TEST(DuplicateScan, SharedFunctionAcrossFiles) {
  TempDir dir;
  fs::create_directories(dir / "src");
  // Two lines of other code come first here, and two blank lines in b.js, which also has an export
  // after the function. The surrounding code differs, so the shared function should be the only
  // group.
  test::write_file(dir / "src/a.js", std::string("import x from 'x';\nconsole.log(x.alpha(1, 2, 3));\n") +
                                         kSharedFunction);
  test::write_file(dir / "src/b.js", std::string("\n\n") + kSharedFunction + "export const k = [4, 5, 6].map(String);\n");
  const auto outcome = scan(pool(), job_for(dir.path(), {dir / "src/a.js", dir / "src/b.js"}));
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const auto& report = outcome.result->report;
  EXPECT_EQ(report["count"], 1) << report.dump();
  EXPECT_EQ(group_files(report), (Files{{"src/a.js:3-10", "src/b.js:3-10"}}));
  EXPECT_EQ(report["scanned_files"], 2);
  // Files and contributions follow the order of the job's list, which is why contributions[1]
  // below is b.js.
  EXPECT_EQ(outcome.result->files, (std::vector<fs::path>{dir / "src/a.js", dir / "src/b.js"}));
  ASSERT_EQ(outcome.result->contributions.size(), 2u);
  // The stored record reads back to what the file's own fragments are.
  const auto& stored = outcome.result->contributions[1];
  // The row keeps the full path, while the record inside it holds the path relative to the project
  // root, "src/b.js".
  EXPECT_EQ(stored.path, dir / "src/b.js");
  EXPECT_EQ(stored.category, manager::InspectCategory::Duplicates);
  EXPECT_TRUE(stored.type_ref_names.empty());
  // The text must be the same as what was written to src/b.js above, since the stored record is
  // compared with these fragments in full, line numbers and hashes included.
  auto fragments = fragments_of("b.js", parser::LangId::JavaScript,
                                std::string("\n\n") + kSharedFunction + "export const k = [4, 5, 6].map(String);\n");
  ASSERT_TRUE(fragments);
  EXPECT_EQ(read_contribution(stored.contribution), (DuplicateContribution{"src/b.js", *fragments}));
}

TEST(DuplicateScan, SkippedLanguages) {
  TempDir dir;
  for (const char* name : {"a.rb", "b.rb", "c.rb"}) test::write_file(dir / name, "def f\n  1\nend\n");
  test::write_file(dir / "Makefile", "all:\n");
  // Files in a skipped language still count as scanned: three Ruby files give scanned_files 3, no
  // groups, and "ruby" listed once.
  const auto three_ruby = scan(pool(), job_for(dir.path(), {dir / "a.rb", dir / "b.rb", dir / "c.rb"}));
  ASSERT_TRUE(three_ruby.result);
  EXPECT_EQ(three_ruby.result->report["scanned_files"], 3);
  EXPECT_EQ(three_ruby.result->report["count"], 0);
  EXPECT_EQ(three_ruby.result->report["languages_skipped"], json::array({"ruby"}));
  // Makefile comes first in the job, yet "ruby" is listed before "unknown", so the list does not
  // follow file order.
  const auto mixed = scan(pool(), job_for(dir.path(), {dir / "Makefile", dir / "a.rb", dir / "b.rb"}));
  ASSERT_TRUE(mixed.result);
  EXPECT_EQ(mixed.result->report["languages_skipped"], json::array({"ruby", "unknown"}));
}

// One odd file among a hundred costs only its own fragments: a Latin-1 C file and a directory
// named like a source file give rows without fragments, a file deleted after the listing gives no
// row; the duplicates among the rest are still reported.
TEST(DuplicateScan, OddFilesDoNotFailTheRun) {
  TempDir dir;
  std::vector<fs::path> files;
  // Writes f000.c to f096.c. The first function of each carries the file's number in its name and
  // constants; the second is the same text in all 97, which gives a group with 97 places.
  for (int i = 0; i < 97; ++i) {
    const auto path = dir / fmt::format("f{:03}.c", i);
    test::write_file(path, fmt::format("int v{0}(int a) {{ return g(a) * h(a, a) + k(a - {1}, a + {1}) - m(a); }}\n"
                                       "int shared(int a, int b) {{ return g(a + b) * h(a - b, b) + k(a * b, a / b); }}\n",
                                       i, i));
    files.push_back(path);
  }
  // Byte 0xE9 followed by a space is not valid UTF-8. The function is also named shared but has a
  // shorter body, and the file must add no place to the group of 97.
  test::write_file(dir / "latin1.c", "/* caf\xe9 */ int shared(int a, int b) { return g(a + b); }\n");
  files.push_back(dir / "latin1.c");
  fs::create_directories(dir / "dir.c");
  files.push_back(dir / "dir.c");
  // The file exists when its path is listed and is removed before the scan, like a file deleted
  // between listing and reading.
  test::write_file(dir / "gone.py", "x = 1\n");
  files.push_back(dir / "gone.py");
  fs::remove(dir / "gone.py");
  test::write_file(dir / "bad.py", "x = '\xff'\n");
  files.push_back(dir / "bad.py");

  const auto outcome = scan(pool(), job_for(dir.path(), files));
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const auto& out = *outcome.result;
  // 101 paths went in: 97 generated and four odd ones. Only gone.py gives no row, so 100 remain.
  EXPECT_EQ(out.contributions.size(), 100u);
  EXPECT_EQ(out.files.size(), 100u);
  EXPECT_EQ(std::count(out.files.begin(), out.files.end(), dir / "gone.py"), 0);
  EXPECT_EQ(out.report["scanned_files"], 100);
  for (const auto& c : out.contributions) {
    const auto name = c.path.filename().string();
    if (name == "latin1.c" || name == "dir.c" || name == "bad.py") {
      EXPECT_EQ(c.contribution["fragments"], json::array()) << name;
    } else {
      EXPECT_FALSE(c.contribution["fragments"].empty()) << name;
    }
  }
  // Index 97 is the Latin-1 file because rows keep the job's order and the generated files take 0
  // to 96. Its stamp has the real size even though no fragments came from it.
  EXPECT_EQ(out.contributions[97].stamp.size, 57u);  // the Latin-1 file's bytes
  ASSERT_GE(out.report["count"].get<int>(), 1);
  // Exactly 97 places: the odd files add none, and none of the generated files is lost.
  EXPECT_EQ(out.report["items"][0]["files"].size(), 97u);
}

TEST(DuplicateScan, FirstFailureFailsTheRunAndStopsTheOthers) {
  TempDir dir;
  std::vector<fs::path> files;
  // These files are never created. The step passed to scan_with below stands in for reading them,
  // so the paths serve only as names.
  for (int i = 0; i < 400; ++i) files.push_back(dir / fmt::format("f{}.ts", i));
  // The step runs on the pool's threads, so the counter and the flag shared with it must be
  // atomic.
  std::atomic<int> stepped{0};
  std::atomic<bool> failed{false};
  const FileStep step = [&](const fs::path& path,
                            const fs::path&) -> tl::expected<std::optional<FileFragmentRow>, std::string> {
    ++stepped;
    // f0.ts is the only file that fails, and the other steps wait for it. It has to stay first in
    // the list: if the threads were all busy with other files before it was taken, they would wait
    // for ever.
    if (path.filename() == "f0.ts") {
      failed = true;
      return tl::unexpected(std::string("grammar init failed for TypeScript: refused"));
    }
    // Every other file takes a while once the failure is in, so the run has time to stop taking
    // files; before it, the others wait, so the failure comes first.
    while (!failed) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<FileFragmentRow>(FileFragmentRow{path, path.filename().string(), {}, {}, std::nullopt});
  };
  const auto outcome = scan_with(pool(), job_for(dir.path(), files), step);
  ASSERT_FALSE(outcome.result);
  // The step's message arrives unchanged, and the outcome still carries the job's id and category,
  // so a failure can be matched to its job.
  EXPECT_EQ(outcome.result.error(), "grammar init failed for TypeScript: refused");
  EXPECT_EQ(outcome.job_id, 7u);
  EXPECT_EQ(outcome.category, manager::InspectCategory::Duplicates);
  // Fewer than 400 steps shows that files not yet started were dropped after the failure. The
  // exact number depends on timing, so only the bound is checked.
  EXPECT_LT(stepped.load(), 400);
}

// Real trees: the Python standard library's email package and Go's strings package, as the system
// ships them. Every file gives a row that reads back, and every reported group is sound.
TEST(DuplicateScan, RealPythonAndGoTrees) {
  std::vector<fs::path> roots;
  // Directory order is unspecified, so with several Python versions installed any of them may be
  // used; the break keeps it to one.
  for (const auto& e : fs::directory_iterator("/usr/lib")) {
    if (e.path().filename().string().starts_with("python3.") && fs::is_directory(e.path() / "email")) {
      roots.push_back(e.path() / "email");
      break;
    }
  }
  // Resolving symbolic links first makes the root a real path, and the files listed from it share
  // that prefix.
  if (fs::is_directory("/usr/lib/go/src/strings")) roots.push_back(fs::canonical("/usr/lib/go/src/strings"));
  if (roots.size() < 2) GTEST_SKIP() << "needs python3 and golang-go (scripts/bootstrap)";
  for (const auto& root : roots) {
    std::vector<fs::path> files;
    // Only the top level is listed, not subdirectories. The check below that a record's file
    // equals the bare file name depends on this.
    for (const auto& e : fs::directory_iterator(root)) {
      const auto ext = e.path().extension();
      if (ext == ".py" || ext == ".go") files.push_back(e.path());
    }
    // Sorting gives the job a fixed order, whatever order the directory was read in.
    std::sort(files.begin(), files.end());
    const auto outcome = scan(pool(), job_for(root, files));
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    ASSERT_EQ(outcome.result->contributions.size(), files.size()) << root;
    std::size_t fragments = 0;
    for (const auto& c : outcome.result->contributions) {
      const auto record = read_contribution(c.contribution);
      ASSERT_TRUE(record) << c.path;
      EXPECT_EQ(record->file, c.path.filename().string());
      fragments += record->fragments.size();
    }
    // There must be more fragments than files, so a scan that gave mostly empty rows would not
    // pass.
    EXPECT_GT(fragments, files.size()) << root;
    const auto& report = outcome.result->report;
    EXPECT_EQ(report["scanned_files"], files.size());
    EXPECT_GT(report["count"].get<std::size_t>(), 0u) << root;  // both repeat themselves somewhat
    // Starts at the largest value so that the first item passes; after that, each cost may be at
    // most the one before it, which checks the descending order.
    std::uint64_t last_cost = UINT64_MAX;
    for (const auto& item : report["items"]) {
      EXPECT_GE(item["files"].size(), 2u);
      const auto cost = item["cost"].get<std::uint64_t>();
      // A reported cost lies from 20 to 7000, both included.
      EXPECT_TRUE(cost >= 20 && cost <= 7000 && cost <= last_cost) << item.dump();
      last_cost = cost;
      // The first place listed must be the sample, written as file:start-end.
      EXPECT_EQ(item["files"][0], fmt::format("{}:{}-{}", item["sample_file"].get<std::string>(),
                                              item["sample_start_line"].get<std::uint32_t>(),
                                              item["sample_end_line"].get<std::uint32_t>()));
    }
  }
}

// A file its reader may not open still counts, as a row without fragments stamped from its status.
TEST(DuplicateScan, UnreadableFileGivesARowWithoutFragments) {
  TempDir dir;
  // The directory stays open to other users, so that only the file's own mode keeps it from being
  // read.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  test::write_file(dir / "secret.c", "int f(int a) { return g(a) + h(a) * k(a, a) - m(a, a, a); }\n");
  // The mode is removed after writing, since the file could not be opened for writing afterwards
  // without special rights.
  fs::permissions(dir / "secret.c", fs::perms::none);
  // Each failed check returns its own number, so the final comparison tells which it was: 1 for an
  // error, 2 for no row, 3 for fragments or a wrong display path, 4 for the stamp.
  const int code = manager::test::run_unprivileged([&] {
    auto row = scan_file(dir / "secret.c", dir.path());
    if (!row) return 1;
    if (!*row) return 2;
    if (!(*row)->fragments.empty() || (*row)->display_path != "secret.c") return 3;
    // The size of 60 bytes comes from the file's status, which needs no right to read the file;
    // the hash stays at its default because no content was read.
    if ((*row)->stamp.size != 60 || (*row)->stamp.content_hash != parser::ContentHash{}) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(DuplicateScan, DisplayPaths) {
  EXPECT_EQ(display_path("/w/p/src/a.ts", "/w/p"), "src/a.ts");
  // The root is matched by whole components: /w/project begins with the text /w/p but is not
  // inside it, so the full path is shown.
  EXPECT_EQ(display_path("/w/project/a.ts", "/w/p"), "/w/project/a.ts");
  EXPECT_EQ(display_path("/w/p/x\\y.ts", "/w/p"), "x/y.ts");
  // Byte 0xFF is never valid in UTF-8 and becomes U+FFFD, the three bytes expected here. Left as
  // it was, it would make nlohmann's dump throw by default.
  EXPECT_EQ(display_path("/w/p/\xff.ts", "/w/p"), "\xef\xbf\xbd.ts");
}

// An empty job succeeds with the same report that aggregate gives for no rows, rather than failing
// or leaving the result empty.
TEST(DuplicateScan, EmptyJob) {
  TempDir dir;
  const auto outcome = scan(pool(), job_for(dir.path(), {}));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->report, aggregate({}, {}, true));
  EXPECT_TRUE(outcome.result->contributions.empty());
}

}  // namespace
}  // namespace qor::inspect::scanners::duplicates
