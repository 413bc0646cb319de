// The metrics and to-do reports assembled from per-file results: sums, the top-file order and cut,
// display paths, the to-do cap and the marker counts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "inspect/dispatch/tier1_reports.h"

namespace qor::inspect::dispatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scanners::metrics::FileMetrics;
using scanners::todos::FileTodos;
using scanners::todos::TodoItem;

// The parameters are not in the struct's order: loc comes before symbols here, while FileMetrics
// takes symbols first. Both are std::uint64_t, so a swap would compile.
FileMetrics rec(fs::path path, std::string_view language, std::uint64_t loc, std::uint64_t symbols = 0) {
  return FileMetrics{std::move(path), language, symbols, loc};
}

std::vector<std::string> top_files(const json& report) {
  std::vector<std::string> out;
  for (const json& e : report["top_files_by_loc"]) out.push_back(e["file"].get<std::string>());
  return out;
}

TEST(MetricsReport, NoFiles) {
  EXPECT_EQ(metrics_report({}, "/p"), json::parse(R"({"by_language":{},"files":0,"loc":0,"symbols":0,
    "top_files_by_loc":[],"totals":{"file_count":0,"loc":0,"symbol_count":0}})"));
}

TEST(MetricsReport, SumsPerLanguageAndInTotal) {
  // The expected sums are 10 + 5 + 7 + 1 = 23 lines and 2 + 1 + 3 + 0 = 6 symbols; typescript
  // alone has 17 and 5. A file of "unknown" language gets its own entry and counts in the totals
  // like the others.
  const std::vector<FileMetrics> records = {rec("/p/a.ts", "typescript", 10, 2), rec("/p/b.py", "python", 5, 1),
                                            rec("/p/c.ts", "typescript", 7, 3), rec("/p/d.txt", "unknown", 1, 0)};
  const json report = metrics_report(records, "/p");
  EXPECT_EQ(report["files"], 4);
  EXPECT_EQ(report["symbols"], 6);
  EXPECT_EQ(report["loc"], 23);
  EXPECT_EQ(report["totals"], json::parse(R"({"file_count":4,"loc":23,"symbol_count":6})"));
  EXPECT_EQ(report["by_language"], json::parse(R"({"python":{"file_count":1,"loc":5,"symbol_count":1},
    "typescript":{"file_count":2,"loc":17,"symbol_count":5},"unknown":{"file_count":1,"loc":1,"symbol_count":0}})"));
  EXPECT_EQ(report["top_files_by_loc"][0], json::parse(R"({"file":"a.ts","loc":10,"symbol_count":2})"));
}

TEST(MetricsReport, TopFilesAreTheTwentyLargest) {
  // Given smallest first, so the order is the report's own.
  std::vector<FileMetrics> records;
  // The line count equals the number in the name, so the twenty largest run from f25 down to f06.
  // The sum over all 25 is 25 * 26 / 2 = 325.
  for (int i = 1; i <= 25; ++i) records.push_back(rec(fmt::format("/p/f{:02}.rs", i), "rust", i));
  const json report = metrics_report(records, "/p");
  const std::vector<std::string> top = top_files(report);
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front(), "f25.rs");
  EXPECT_EQ(top.back(), "f06.rs");
  EXPECT_EQ(report["files"], 25);  // the sums cover the cut files too
  EXPECT_EQ(report["loc"], 325);
}

TEST(MetricsReport, DisplayPathsAndTies) {
  // big.ts leads with 4 lines; the other five tie at 3 and are ordered by the path as displayed.
  // '/' sorts before the letters, so the two paths outside the root come first. Cutting the root
  // off as plain text would turn /px/near.ts into "x/near.ts".
  const std::vector<FileMetrics> records = {
      rec("/p/src/zeta.ts", "typescript", 3),
      rec("/elsewhere/lib.ts", "typescript", 3),       // outside the root: the whole path
      rec("/p/win\\style\\path.ts", "typescript", 3),  // a '\' inside a name is shown as '/'
      rec("/p/src/alpha.ts", "typescript", 3),
      rec("/px/near.ts", "typescript", 3),  // shares the root's text, not its components
      rec("/p/big.ts", "typescript", 4),
  };
  EXPECT_EQ(top_files(metrics_report(records, "/p")),
            (std::vector<std::string>{"big.ts", "/elsewhere/lib.ts", "/px/near.ts", "src/alpha.ts", "src/zeta.ts",
                                      "win/style/path.ts"}));
}

TodoItem item(std::string file, std::uint64_t line, std::string_view marker, std::optional<std::string> owner = {}) {
  TodoItem t;
  t.file = std::move(file);
  t.line = line;
  t.marker = marker;
  t.owner = std::move(owner);
  t.text = fmt::format("text {}", line);
  return t;
}

TEST(TodosReport, NoFiles) {
  const TodosReport out = todos_report({});
  // A marker that never occurs is listed with 0 rather than left out, so a reader can count on all
  // five keys.
  EXPECT_EQ(out.report, json::parse(R"({"by_kind":{"BUG":0,"FIXME":0,"HACK":0,"TODO":0,"XXX":0},"count":0,
    "drill_down_capped":false,"items":[]})"));
  EXPECT_TRUE(out.scanned_files.empty());
}

TEST(TodosReport, ItemsInFileOrderWithEveryMarkerCounted) {
  std::vector<FileTodos> files(3);
  files[0].scanned_path = "/p/a.ts";
  files[0].items = {item("a.ts", 9, "FIXME", "ann"), item("a.ts", 2, "TODO")};
  files[1].scanned_path = std::nullopt;  // not read (binary): no items, not listed
  files[2].scanned_path = "/p/b.py";
  files[2].items = {item("b.py", 1, "HACK"), item("b.py", 3, "XXX"), item("b.py", 4, "BUG"), item("b.py", 5, "FIXME")};
  const TodosReport out = todos_report(files);
  EXPECT_EQ(out.report["by_kind"], json::parse(R"({"BUG":1,"FIXME":2,"HACK":1,"TODO":1,"XXX":1})"));
  EXPECT_EQ(out.report["count"], 6);
  EXPECT_EQ(out.report["items"][0],
            json::parse(R"({"author":"ann","file":"a.ts","line":9,"marker":"FIXME","text":"text 9"})"));
  // The owner is reported as "author", and an item without one carries null there.
  EXPECT_EQ(out.report["items"][1]["author"], nullptr);
  EXPECT_EQ(out.report["items"][2]["file"], "b.py");
  EXPECT_EQ(out.scanned_files, (std::vector<fs::path>{"/p/a.ts", "/p/b.py"}));
}

TEST(TodosReport, OnlyFixmeStillListsEveryMarker) {
  std::vector<FileTodos> files(1);
  files[0].scanned_path = "/p/a.ts";
  files[0].items = {item("a.ts", 1, "FIXME")};
  EXPECT_EQ(todos_report(files).report["by_kind"], json::parse(R"({"BUG":0,"FIXME":1,"HACK":0,"TODO":0,"XXX":0})"));
}

TEST(TodosReport, TheFirstHundredItemsAreListed) {
  for (const std::size_t n : {std::size_t{100}, std::size_t{101}, std::size_t{250}}) {
    // Spread over two files, so the cut falls inside the second.
    std::vector<FileTodos> files(2);
    for (std::size_t i = 0; i < n; ++i) files[i < 60 ? 0 : 1].items.push_back(item(i < 60 ? "a.ts" : "b.ts", i + 1, "TODO"));
    const json report = todos_report(files).report;
    EXPECT_EQ(report["count"], n);
    EXPECT_EQ(report["items"].size(), 100u);
    EXPECT_EQ(report["items"][99]["line"], 100);
    // Exactly 100 items fit and are not marked as capped; 101 are. The count and the marker totals
    // cover the items that were cut as well.
    EXPECT_EQ(report["drill_down_capped"], n > 100) << n;
    EXPECT_EQ(report["by_kind"]["TODO"], n);
  }
}

}  // namespace
}  // namespace qor::inspect::dispatch
