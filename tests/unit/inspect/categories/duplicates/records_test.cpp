// Duplicate records: what reads from stored JSON and what does not, and the step over a
// category's rows that passes over the rows that do not read.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "inspect/categories/duplicates/records.h"

namespace qor::inspect::scanners::duplicates {
namespace {

using nlohmann::json;

// Object form of the one fragment in kRecord: start_line 2, end_line 4 and cost 25 match the
// positional {"ab", 2, 4, 25} below. Change one and the other must follow, or the cases that
// expect kRecord fail.
const json kFragment = {{"cost", 25}, {"end_line", 4}, {"hash", "ab"}, {"start_line", 2}};
const DuplicateContribution kRecord{"src/a.ts", {{"ab", 2, 4, 25}}};

// One input with the outcome expected of read_contribution. An empty record means that the value
// must be refused as a whole; there is no partly read result.
struct ReadCase {
  const char* label;
  json value;
  std::optional<DuplicateContribution> record;
};

// Both stored shapes must give equal records: an object with named members, where extra ones are
// ignored, and an array of exactly two elements, path then fragments. Numbers must be integers
// from 0 to 4294967295: that value reads, while 4294967296, -1 and 2.0 each refuse the record.
TEST(DuplicateRecords, Reading) {
  const std::vector<ReadCase> cases = {
      {"no_fragments", {{"file", "a.py"}, {"fragments", json::array()}}, DuplicateContribution{"a.py", {}}},
      {"by_name", {{"file", "src/a.ts"}, {"fragments", {kFragment}}}, kRecord},
      {"extra_members", {{"fragments", {kFragment}}, {"type_ref_names", {"T"}}, {"file", "src/a.ts"}}, kRecord},
      {"by_position", json::array({"src/a.ts", json::array({json::array({"ab", 2, 4, 25})})}), kRecord},
      {"two_elements_empty", json::array({"a.py", json::array()}), DuplicateContribution{"a.py", {}}},
      {"path_only", json::array({"a.py"}), std::nullopt},
      {"three_elements", json::array({"a.py", json::array(), 1}), std::nullopt},
      {"fragment_of_three", json::array({"a.py", json::array({json::array({"ab", 2, 4})})}), std::nullopt},
      {"missing_fragments", {{"file", "a.py"}}, std::nullopt},
      {"file_not_string", {{"file", 3}, {"fragments", json::array()}}, std::nullopt},
      {"fragments_not_array", {{"file", "a"}, {"fragments", json::object()}}, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"string", "a.py", std::nullopt},
      {"number", 5, std::nullopt},
      {"start_line_minus_one",
       {{"file", "a"}, {"fragments", {{{"cost", 25}, {"end_line", 4}, {"hash", "ab"}, {"start_line", -1}}}}},
       std::nullopt},
      {"cost_2_pow_32",
       {{"file", "a"}, {"fragments", {{{"cost", 4294967296LL}, {"end_line", 4}, {"hash", "ab"}, {"start_line", 2}}}}},
       std::nullopt},
      {"cost_max",
       {{"file", "a"}, {"fragments", {{{"cost", 4294967295LL}, {"end_line", 4}, {"hash", "ab"}, {"start_line", 2}}}}},
       DuplicateContribution{"a", {{"ab", 2, 4, 4294967295u}}}},
      {"fraction", {{"file", "a"}, {"fragments", {{{"cost", 2.0}, {"end_line", 4}, {"hash", "ab"}, {"start_line", 2}}}}},
       std::nullopt},
      {"hash_not_string",
       {{"file", "a"}, {"fragments", {{{"cost", 2}, {"end_line", 4}, {"hash", 7}, {"start_line", 2}}}}}, std::nullopt},
      // Nothing else is checked: short hash, start after end, fragments out of order.
      {"unchecked",
       {{"file", "a"},
        {"fragments",
         {{{"cost", 1}, {"end_line", 1}, {"hash", "z"}, {"start_line", 9}},
          {{"cost", 1}, {"end_line", 1}, {"hash", ""}, {"start_line", 1}}}}},
       DuplicateContribution{"a", {{"z", 9, 1, 1}, {"", 1, 1, 1}}}},
  };
  // Optionals are compared directly, so one line covers both the refused and the accepted cases;
  // the label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_contribution(c.value), c.record) << c.label;
}

TEST(DuplicateRecords, WrittenFormReadsBack) {
  // The hashes are deliberately out of order (01, 02, 00), so the test shows that writing and
  // reading keep the fragments as given.
  const DuplicateContribution record{"dir/x.go", {{"01", 1, 3, 20}, {"02", 1, 3, 7000}, {"00", 2, 2, 30}}};
  const json written = to_json(record);
  // The exact text is compared. Object members come out in alphabetical order because
  // nlohmann::json keeps its keys sorted; the fragments array keeps the record's order.
  EXPECT_EQ(written.dump(),
            R"({"file":"dir/x.go","fragments":[{"cost":20,"end_line":3,"hash":"01","start_line":1},)"
            R"({"cost":7000,"end_line":3,"hash":"02","start_line":1},{"cost":30,"end_line":2,"hash":"00","start_line":2}]})");
  // Going through text matters: the parser stores non-negative integers as unsigned, while the int
  // literals in the Reading cases are stored as signed, so between them the two tests cover both
  // kinds.
  EXPECT_EQ(read_contribution(json::parse(written.dump())), record);
}

// The cursor is the only state between calls. The first call returns row 0; the second passes over
// row 1 (a path alone) and row 2 (null), returns row 3 and leaves the cursor at 4, one past the
// end.
TEST(DuplicateRecords, StepPassesOverRowsThatDoNotRead) {
  std::vector<manager::FileContribution> rows(4);
  rows[0].contribution = to_json(kRecord);
  rows[1].contribution = json::array({"a.py"});
  rows[2].contribution = nullptr;
  rows[3].contribution = to_json(DuplicateContribution{"b.py", {}});
  std::size_t cursor = 0;
  EXPECT_EQ(read_contributions(rows, cursor), kRecord);
  EXPECT_EQ(read_contributions(rows, cursor), (DuplicateContribution{"b.py", {}}));
  EXPECT_EQ(cursor, 4u);
  // With the cursor at the end the result is empty, which is how a caller's loop knows to stop.
  EXPECT_EQ(read_contributions(rows, cursor), std::nullopt);
}

}  // namespace
}  // namespace qor::inspect::scanners::duplicates
