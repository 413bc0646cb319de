// The fixed-order object writer and the repeated-key note of our own records' parser.
#include <gtest/gtest.h>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace qor {
namespace {

TEST(ObjectWriter, MembersInCallOrderCompactAndReplacingBadUtf8) {
  std::string out;
  std::optional<int> none;
  json_writer::ObjectWriter(out).member("z", 1).member("a", "q\"\n\xff").nullable("n", none).member("l", std::vector{1, 2});
  EXPECT_EQ(out, "{\"z\":1,\"a\":\"q\\\"\\n\xEF\xBF\xBD\",\"n\":null,\"l\":[1,2]}");
}

TEST(ParseNotingRepeatedKeys, OnlyTopLevelKeysCount) {
  std::set<std::string> repeated;
  auto doc = json_reader::parse_noting_repeated_keys(R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"y":1},{"y":2}]})", repeated);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(repeated, std::set<std::string>{"a"});
  repeated.clear();
  EXPECT_TRUE(json_reader::parse_noting_repeated_keys("{\"a\":", repeated).is_discarded());
  EXPECT_TRUE(repeated.empty());
}

}  // namespace
}  // namespace qor
