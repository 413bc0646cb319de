// Reading the unused-exports records back from the cache: what reads, what fails the whole record,
// and the step over rows that passes over the ones that fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect/categories/unused_exports/records.h"

namespace qor::inspect::scanners::unused_exports {
namespace {

using nlohmann::json;

// Goes through the parser and then from_json, so the text has to be well-formed JSON: json::parse
// throws on anything else before the record reader is reached. What the table tests is therefore
// how the reader judges valid JSON of the wrong shape.
std::optional<UnusedExportsContribution> read_text(const std::string& text) {
  return UnusedExportsContribution::from_json(json::parse(text));
}

// The line is pasted in as raw text because its spelling is what matters: 3.0 and 3e0 parse to
// floating-point values, and 3 would not. A caller testing a string has to bring the quotes along.
std::string record_with_line(const std::string& line) {
  return R"({"file":"a.ts","imports":[],"exports":[{"symbol":"x","kind":"function","line":)" + line + "}]}";
}

TEST(UnusedExportsRecord, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means that the whole record is refused, not that the bad member is dropped.
    std::optional<UnusedExportsContribution> expected;
  };
  const UnusedExportsContribution empty{"a.ts", {}, {}};
  // An import without a known file is still a valid record: it keeps its names and holds nullopt
  // for the file. A missing resolved_file and a null one both have to read as this same value.
  const UnusedExportsContribution unresolved{"a.ts", {}, {{std::nullopt, {"x"}}}};
  // The line has to be an integer that fits 32 unsigned bits: 4294967295 reads, one more fails the
  // record, and 0 is accepted. An optional member may be absent or null, but a wrong type in it,
  // such as resolved_file 3, is a failure.
  const std::vector<Case> cases = {
      {"two empty lists", R"({"file":"a.ts","exports":[],"imports":[]})", empty},
      {"members in any order", R"({"imports":[],"file":"a.ts","exports":[]})", empty},
      {"resolved_file missing", R"({"file":"a.ts","exports":[],"imports":[{"named":["x"]}]})", unresolved},
      {"resolved_file null", R"({"file":"a.ts","exports":[],"imports":[{"named":["x"],"resolved_file":null}]})",
       unresolved},
      {"from_module and extra members skipped at every level",
       R"({"file":"a.ts","extra":1,"exports":[{"symbol":"s","kind":"class","line":2,"more":[]}],)"
       R"("imports":[{"from_module":"./b","named":["*"],"resolved_file":"b.ts","x":{}}]})",
       UnusedExportsContribution{"a.ts", {{"s", "class", 2}}, {{"b.ts", {"*"}}}}},
      {"named missing", R"({"file":"a.ts","exports":[],"imports":[{"resolved_file":"b.ts"}]})", std::nullopt},
      {"named not strings", R"({"file":"a.ts","exports":[],"imports":[{"named":[1]}]})", std::nullopt},
      {"resolved_file a number", R"({"file":"a.ts","exports":[],"imports":[{"named":[],"resolved_file":3}]})",
       std::nullopt},
      {"file missing", R"({"exports":[],"imports":[]})", std::nullopt},
      {"exports missing", R"({"file":"a.ts","imports":[]})", std::nullopt},
      {"imports not an array", R"({"file":"a.ts","exports":[],"imports":{}})", std::nullopt},
      {"file not a string", R"({"file":1,"exports":[],"imports":[]})", std::nullopt},
      {"export without kind", R"({"file":"a.ts","exports":[{"symbol":"x","line":1}],"imports":[]})", std::nullopt},
      {"not an object", R"(["a.ts",[],[]])", std::nullopt},
      {"null", "null", std::nullopt},
      {"a string", R"("a.ts")", std::nullopt},
      {"line 3.0", record_with_line("3.0"), std::nullopt},
      {"line 3e0", record_with_line("3e0"), std::nullopt},
      {"line -1", record_with_line("-1"), std::nullopt},
      {"line 1.5", record_with_line("1.5"), std::nullopt},
      {"line 4294967296", record_with_line("4294967296"), std::nullopt},
      {"line as a string", record_with_line("\"3\""), std::nullopt},
      {"line 4294967295", record_with_line("4294967295"),
       UnusedExportsContribution{"a.ts", {{"x", "function", 4294967295u}}, {}}},
      {"line 0", record_with_line("0"), UnusedExportsContribution{"a.ts", {{"x", "function", 0}}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.text), c.expected) << c.name;
}

TEST(UnusedExportsRecord, ListsKeepTheirStoredOrder) {
  auto read = read_text(
      R"({"file":"a.ts","exports":[{"symbol":"z","kind":"k","line":9},{"symbol":"a","kind":"k","line":1}],)"
      R"("imports":[{"named":["b","a"],"resolved_file":"y.ts"},{"named":[],"resolved_file":"x.ts"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exports[0].symbol, "z");
  EXPECT_EQ(read->imports[0].named, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read->imports[1].resolved_file, "x.ts");
}

TEST(UnusedExportsRecord, StepPassesOverRecordsThatFail) {
  // The middle row is valid JSON, but its import has no "named", so from_json refuses it.
  const std::vector<json> rows = {
      json::parse(R"({"file":"one.ts","exports":[],"imports":[]})"),
      json::parse(R"({"file":"two.ts","exports":[],"imports":[{"resolved_file":"x.ts"}]})"),
      json::parse(R"({"file":"three.ts","exports":[],"imports":[]})"),
  };
  std::size_t next = 0;
  std::vector<std::string> read;
  // The loop ends at the first nullopt, so deserialize may return that only when the rows are used
  // up. Here the first call gives one.ts, the second passes over row 1 and gives three.ts, and the
  // third finds nothing, leaving next at 3.
  while (auto record = UnusedExportsContribution::deserialize(std::span<const json>(rows), next)) {
    read.push_back(record->file);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"one.ts", "three.ts"}));
  EXPECT_EQ(next, rows.size());
  // The end marker stays the answer once the rows are used up.
  EXPECT_FALSE(UnusedExportsContribution::deserialize(std::span<const json>(rows), next));

  // The cache's rows read the same way.
  std::vector<manager::FileContribution> cached(rows.size());
  // This overload takes the record's JSON from the contribution member, and the rows' other
  // members stay at their defaults.
  for (std::size_t i = 0; i < rows.size(); ++i) cached[i].contribution = rows[i];
  // The walk above left next at the end, so without the reset the first call would find nothing.
  next = 0;
  auto first = UnusedExportsContribution::deserialize(std::span<const manager::FileContribution>(cached), next);
  auto second = UnusedExportsContribution::deserialize(std::span<const manager::FileContribution>(cached), next);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->file, "three.ts");
  EXPECT_FALSE(UnusedExportsContribution::deserialize(std::span<const manager::FileContribution>(cached), next));
}

}  // namespace
}  // namespace qor::inspect::scanners::unused_exports
