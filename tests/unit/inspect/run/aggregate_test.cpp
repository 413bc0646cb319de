// Category reports rebuilt from cached contributions: the unused-exports rules (named, wildcard and
// unresolved imports, entry points, fixtures, caps, class order, manifest problems), the dead-code
// report without a call graph, and the languages each scanner skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inspect/run/aggregate.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace aggregate_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

// One import as a test states it. An empty `resolved` stands for an import whose target file was
// not found, and "*" in `named` stands for a wildcard import. `named` may also be empty, for an
// import that takes no names.
struct Import {
  std::optional<std::string> resolved;
  std::vector<std::string> named;
};

// One file's cached unused-exports contribution; every export is a function on line 1, 2, ...
FileContribution row(const fs::path& root, const std::string& file, const std::vector<std::string>& exports,
                     const std::vector<Import>& imports = {}) {
  // Built as an explicit array so that a row without exports still holds `[]`; a default `json`
  // would be null.
  json e = json::array();
  for (std::size_t i = 0; i < exports.size(); ++i) {
    e.push_back({{"kind", "function"}, {"line", i + 1}, {"symbol", exports[i]}});
  }
  json im = json::array();
  for (const Import& i : imports) {
    // An unresolved import keeps its `resolved_file` key with a null value instead of dropping it.
    // `from_module` is the same text in each import, so rows differ only in the names and the
    // resolved file.
    im.push_back({{"from_module", "./x"}, {"named", i.named}, {"resolved_file", i.resolved ? json(*i.resolved) : json()}});
  }
  // The category stays UnusedExports even where a test passes the row to another report. Those
  // tests rely on the category in the job to choose the report.
  FileContribution c;
  c.path = root / file;
  c.contribution = {{"exports", e}, {"file", file}, {"imports", im}};
  c.category = InspectCategory::UnusedExports;
  return c;
}

// The key carries no scope label, and `callgraph_snapshot` is left as the job's default, which the
// dead-code test needs for its first half. `files` is the candidate list and is independent of the
// contributions passed to `aggregate_category`, so a test can make the two differ.
Tier2Job job_for(const fs::path& root, InspectCategory category, std::vector<fs::path> files = {}) {
  Tier2Job job;
  job.project_root = root;
  job.key = AggregateKey{std::nullopt, category};
  job.category = category;
  job.files = std::move(files);
  return job;
}

// Flattens report items to "file:symbol" in report order, so one comparison checks both membership
// and order. A missing field becomes an empty string, which shows up as a mismatch instead of
// throwing.
std::vector<std::string> symbols(const json& items) {
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(i.value("file", "") + ":" + i.value("symbol", ""));
  return out;
}

// Skipped languages come from the job's candidate files, not from the rows: with no rows, `b.py`
// and `c.rs` still give python and rust, while `a.ts` is absent because its language is analysed.
// Comparing the whole object also fails on an extra key, such as an unexpected `note`.
TEST(UnusedExportsAggregate, NoContributionsStillNamesSkippedLanguages) {
  TempDir dir;
  const Tier2Job job = job_for(dir.path(), InspectCategory::UnusedExports, {dir / "a.ts", dir / "b.py", dir / "c.rs"});
  const json report = aggregate_category(job, {}, true);
  EXPECT_EQ(report, (json{{"count", 0},
                          {"items", json::array()},
                          {"top", json::array()},
                          {"drill_down_capped", false},
                          {"scanned_files", 0},
                          {"languages_analysed", json::array()},
                          {"languages_skipped", {"python", "rust"}},
                          {"uncertain_count", 0},
                          {"uncertain_items", json::array()}}));
}

TEST(UnusedExportsAggregate, ImportsDecideUsedUncertainAndUnused) {
  TempDir dir;
  const fs::path root = dir.path();
  // `src/index.ts` exists on disk and is the manifest's `main`, which makes it an entry point: its
  // export `entry` has no importer and is still not reported.
  make_tree(root, {R"(package.json={"name": "p", "main": "src/index.ts"})", "src/index.ts"});
  // Each row exercises one rule. `named` is imported by name and so is used; `maybe` is reached
  // only through "*" and so is uncertain. `spare` stays unused, because an unresolved import of
  // the same name does not count for it, nor does the import of `src/lib.ts` that names nothing.
  // Exports under `__fixtures__` and `testdata` appear in neither list. The last row lacks
  // `exports` and `imports`.
  const std::vector<FileContribution> rows = {
      row(root, "src/index.ts", {"entry"}),
      row(root, "src/lib.ts", {"named", "spare"}),
      row(root, "src/whole.ts", {"maybe"}),
      row(root, "src/app.ts", {},
          {{"src/lib.ts", {"named"}}, {"src/whole.ts", {"*"}}, {std::nullopt, {"spare"}}, {"src/lib.ts", {}}}),
      row(root, "src/__fixtures__/f.ts", {"fixture"}),
      row(root, "testdata/t.ts", {"data"}),
      FileContribution{root / "src/bad.ts", {}, json{{"file", "src/bad.ts"}}, {}, InspectCategory::UnusedExports},
  };
  const json report = aggregate_category(job_for(root, InspectCategory::UnusedExports), rows, true);
  EXPECT_EQ(symbols(report["items"]), std::vector<std::string>{"src/lib.ts:spare"});
  EXPECT_EQ(report["count"], 1);
  // `top` entries hold just the file and the symbol, without the kind and line that the drill-down
  // data carries.
  EXPECT_EQ(report["top"], (json::array({{{"file", "src/lib.ts"}, {"symbol", "spare"}}})));
  EXPECT_EQ(report["uncertain_count"], 1);
  EXPECT_EQ(report["uncertain_items"],
            (json::array({{{"file", "src/whole.ts"}, {"kind", "function"}, {"line", 1}, {"reason", "wildcard_import"},
                           {"symbol", "maybe"}}})));
  // Seven rows go in, and the one without an export list drops out, leaving 6. The two fixture
  // rows still count as scanned although their exports are not reported.
  EXPECT_EQ(report["scanned_files"], 6) << "the unreadable contribution is not counted";
  EXPECT_FALSE(report.contains("note"));
}

// A broken manifest does not stop the report: the problem is put in `note`, and the export `x` is
// still judged and counted as unused.
TEST(UnusedExportsAggregate, ManifestProblemsBecomeTheNote) {
  TempDir dir;
  const fs::path root = dir.path();
  make_tree(root, {"package.json={ not json", "a.ts"});
  const json report = aggregate_category(job_for(root, InspectCategory::UnusedExports), {row(root, "a.ts", {"x"})}, true);
  ASSERT_TRUE(report.contains("note"));
  // Only the start of the message is compared, which leaves the rest of its wording free to
  // change.
  EXPECT_TRUE(report["note"].get<std::string>().starts_with("failed to parse ")) << report["note"];
  EXPECT_EQ(report["count"], 1);
}

TEST(UnusedExportsAggregate, CapsItemsAndUncertainItems) {
  TempDir dir;
  const fs::path root = dir.path();
  // Gives n distinct symbols, such as u0, u1, u2 for n = 3, so that no two exports in a file share
  // a name.
  auto names = [](std::size_t n, const std::string& stem) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
  };
  struct Case {
    std::size_t unused, uncertain;
    bool cap;
    std::size_t items, uncertain_items;
    bool capped;
  };
  // The cap is 100 entries per list and the counts keep the full totals: 150 unused gives 100
  // items, a count of 150 and the capped flag. Exactly 100 is not capped, so the flag means that
  // items were dropped. Cutting 120 uncertain items to 100 leaves `drill_down_capped` false, as
  // the flag speaks for `items` alone.
  const Case cases[] = {
      {150, 0, true, 100, 0, true},    {150, 0, false, 150, 0, false}, {100, 0, true, 100, 0, false},
      {0, 120, true, 0, 100, false},   {0, 120, false, 0, 120, false},
  };
  for (const Case& c : cases) {
    // The wildcard import in `user.ts` is what turns the exports of `w.ts` into uncertain ones;
    // without it they would be counted as unused. `user.ts` exports nothing, so it adds to neither
    // count.
    const std::vector<FileContribution> rows = {
        row(root, "a.ts", names(c.unused, "u")),
        row(root, "w.ts", names(c.uncertain, "w")),
        row(root, "user.ts", {}, {{"w.ts", {"*"}}}),
    };
    const json report = aggregate_category(job_for(root, InspectCategory::UnusedExports), rows, c.cap);
    const std::string name = std::to_string(c.unused) + "/" + std::to_string(c.uncertain) + (c.cap ? " capped" : "");
    EXPECT_EQ(report["count"], c.unused) << name;
    EXPECT_EQ(report["items"].size(), c.items) << name;
    EXPECT_EQ(report["drill_down_capped"], c.capped) << name;
    EXPECT_EQ(report["uncertain_count"], c.uncertain) << name;
    EXPECT_EQ(report["uncertain_items"].size(), c.uncertain_items) << name;
    // `top` holds at most three entries, and none when there are no unused items, even if
    // uncertain ones exist.
    EXPECT_EQ(report["top"].size(), std::min<std::size_t>(c.items, 3)) << name;
  }
}

TEST(UnusedExportsAggregate, OrdersSourceThenTestsThenTooling) {
  TempDir dir;
  const fs::path root = dir.path();
  // The rows are mixed on purpose: a tooling file comes first, yet the expected list puts both
  // `src` files ahead of `tests`, and both `scripts` files last. A plain sort by path would put
  // `scripts` first.
  const std::vector<FileContribution> rows = {
      row(root, "scripts/c.ts", {"tool"}), row(root, "tests/b.ts", {"check"}), row(root, "src/a.ts", {"one"}),
      row(root, "scripts/d.ts", {"tool2"}), row(root, "src/e.ts", {"two"}),
  };
  const json report = aggregate_category(job_for(root, InspectCategory::UnusedExports), rows, true);
  EXPECT_EQ(symbols(report["items"]), (std::vector<std::string>{"src/a.ts:one", "src/e.ts:two", "tests/b.ts:check",
                                                                "scripts/c.ts:tool", "scripts/d.ts:tool2"}));
}

TEST(AggregateCategory, DeadCodeWithoutSnapshotIsUnavailableForEveryCandidate) {
  TempDir dir;
  const fs::path root = dir.path();
  // Not const, because the second half of the test attaches a snapshot to the same job.
  Tier2Job job = job_for(root, InspectCategory::DeadCode, {root / "a.ts", root / "b.ts", root / "c.ts"});
  const json report = aggregate_category(job, {row(root, "a.ts", {"x"})}, true);
  EXPECT_EQ(report["callgraph_available"], false);
  EXPECT_EQ(report["scanned_files"], 3) << "candidates, not cached contributions";

  // An empty snapshot is enough: what matters is that the pointer is set, not that the graph holds
  // anything.
  job.callgraph_snapshot = std::make_shared<const DeadCodeSnapshot>();
  const json available = aggregate_category(job, {}, true);
  // The default of true lets a report without the key pass; only an explicit false fails.
  EXPECT_NE(available.value("callgraph_available", true), false);
  EXPECT_EQ(available["count"], 0);
}

// Here `scanned_files` is the number of contributions: the job lists no candidate files, yet two
// rows give 2. Dead code without a snapshot counts the candidates instead.
TEST(AggregateCategory, OtherCategoriesCountTheirContributions) {
  TempDir dir;
  const json report = aggregate_category(job_for(dir.path(), InspectCategory::Complexity),
                                         {row(dir.path(), "a.ts", {}), row(dir.path(), "b.ts", {})}, true);
  EXPECT_EQ(report, (json{{"count", 0}, {"items", json::array()}, {"scanned_files", 2}}));
}

// Expected lists are sorted and hold each language once: `x.rb`, `y.java`, `z.rb` give java, then
// ruby. The answer depends on the scanner too, since python and go are skipped for unused exports
// but not for duplicates. A file such as `README` is "unknown" for duplicates and goes unmentioned
// for unused exports.
TEST(LanguagesSkipped, PerScanner) {
  using scanners::SkippedLanguageSetting;
  struct Case {
    std::vector<fs::path> files;
    SkippedLanguageSetting scanner;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"a.ts", "b.py", "c.py", "d.go"}, SkippedLanguageSetting::UnusedExports, {"go", "python"}},
      {{"a.ts", "b.py", "c.py", "d.go"}, SkippedLanguageSetting::Duplicates, {}},
      {{"x.rb", "y.java", "z.rb", "m.ts", "n.yaml"}, SkippedLanguageSetting::Duplicates, {"java", "ruby"}},
      {{"README", "a.js", "b.tsx"}, SkippedLanguageSetting::UnusedExports, {}},
      {{"README", "a.js"}, SkippedLanguageSetting::Duplicates, {"unknown"}},
      {{}, SkippedLanguageSetting::UnusedExports, {}},
      // Data and markup have no definitions to judge: never named as not analysed.
      {{"a.ts", "p.json", "c.yaml", "d.md", "e.html"}, SkippedLanguageSetting::UnusedExports, {}},
      // Dead code judges the JavaScript family and Go only.
      {{"a.ts", "b.py", "c.c", "d.go", "e.json", "f.rs", "g.java", "h.tsx", "i.cs", "j.zig", "k.cpp"},
       SkippedLanguageSetting::DeadCode,
       {"c", "cpp", "csharp", "java", "python", "rust", "zig"}},
      {{"a.rb", "b.pl", "c.lua", "d.php", "e.sol", "f.scss", "g.kt", "h.scala", "i.swift"},
       SkippedLanguageSetting::DeadCode,
       {"kotlin", "lua", "perl", "php", "ruby", "scala", "scss", "solidity", "swift"}},
  };
  for (const Case& c : cases) EXPECT_EQ(languages_skipped(c.files, c.scanner), c.expected);
}

}  // namespace
}  // namespace aggregate_test
}  // namespace qor::inspect::manager
