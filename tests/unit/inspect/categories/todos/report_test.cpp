// The to-do report assembled from per-file results: the item cap and the marker counts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "inspect/categories/todos/report.h"

namespace qor::inspect::scanners::todos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
  // Even with no files the report keeps its full shape: five markers at zero and an empty array,
  // not null.
  const TodosReport out = todos_report({});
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
  // 100 lies on the cap and must not set the flag; 101 is the first to lose an item. The counts
  // keep the full number.
  for (const std::size_t n : {std::size_t{100}, std::size_t{101}, std::size_t{250}}) {
    // Spread over two files, so the cut falls inside the second.
    std::vector<FileTodos> files(2);
    for (std::size_t i = 0; i < n; ++i) files[i < 60 ? 0 : 1].items.push_back(item(i < 60 ? "a.ts" : "b.ts", i + 1, "TODO"));
    const json report = todos_report(files).report;
    EXPECT_EQ(report["count"], n);
    EXPECT_EQ(report["items"].size(), 100u);
    EXPECT_EQ(report["items"][99]["line"], 100);
    EXPECT_EQ(report["drill_down_capped"], n > 100) << n;
    EXPECT_EQ(report["by_kind"]["TODO"], n);
  }
}

}  // namespace
}  // namespace qor::inspect::scanners::todos
