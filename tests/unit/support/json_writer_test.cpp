// The fixed-order object writer and the repeated-key note of our own records' parser.
#include <gtest/gtest.h>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace qor {
namespace {

// Pins the exact text the object writer appends to a string, compact and indented, and which
// repeated keys the parser notes. Each compact case uses a temporary writer, whose end closes the
// object, so the string is complete once the statement is over. Here "z" stays before "a" because
// call order decides, the stray byte 0xFF turns into the three bytes of U+FFFD, and the empty
// optional becomes null.
TEST(ObjectWriter, MembersInCallOrderCompactAndReplacingBadUtf8) {
  std::string out;
  std::optional<int> none;
  json_writer::ObjectWriter(out).member("z", 1).member("a", "q\"\n\xff").nullable("n", none).member("l", std::vector{1, 2});
  EXPECT_EQ(out, "{\"z\":1,\"a\":\"q\\\"\\n\xEF\xBF\xBD\",\"n\":null,\"l\":[1,2]}");
}

// The 64-bit limits must come out digit for digit; a detour through a double would round them.
TEST(ObjectWriter, IntegersAsTheLibraryWritesThem) {
  std::string out;
  json_writer::ObjectWriter(out)
      .member("a", 0)
      .member("b", -7)
      .member("c", std::uint64_t{18446744073709551615u})
      .member("d", std::int64_t{-9223372036854775807 - 1})
      .member("e", std::uint32_t{4294967295u})
      .member("f", true);
  EXPECT_EQ(out, R"({"a":0,"b":-7,"c":18446744073709551615,"d":-9223372036854775808,"e":4294967295,"f":true})");
}

TEST(ObjectWriter, IndentedLayoutForRecordFiles) {
  std::string out;
  {
    // The inner scope ends the writer, which closes the object, before the text is compared.
    json_writer::ObjectWriter w(out, json_writer::Utf8::Replace, json_writer::Layout::Indented);
    w.member("a", 1).object("o", [](auto& inner) { inner.member("x", "y"); }).object("e", [](auto&) {});
    w.objects("l", std::vector{1, 2}, [](auto& inner, int n) { inner.member("n", n); });
    w.objects("none", std::vector<int>{}, [](auto&, int) {});
  }
  EXPECT_EQ(out,
            "{\n  \"a\": 1,\n  \"o\": {\n    \"x\": \"y\"\n  },\n  \"e\": {},\n"
            "  \"l\": [\n    {\n      \"n\": 1\n    },\n    {\n      \"n\": 2\n    }\n  ],\n  \"none\": []\n}");
  std::string empty;
  { json_writer::ObjectWriter w(empty, json_writer::Utf8::Replace, json_writer::Layout::Indented); }
  EXPECT_EQ(empty, "{}");
}

TEST(ParseNotingRepeatedKeys, OnlyTopLevelKeysCount) {
  std::set<std::string> repeated;
  // "x" repeats one level down and "y" sits in two separate objects, so only "a" is noted.
  auto doc = json_reader::parse_noting_repeated_keys(R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"y":1},{"y":2}]})", repeated);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(repeated, std::set<std::string>{"a"});
  // Emptied so that the last check shows that a failed parse notes nothing.
  repeated.clear();
  EXPECT_TRUE(json_reader::parse_noting_repeated_keys("{\"a\":", repeated).is_discarded());
  EXPECT_TRUE(repeated.empty());
}

}  // namespace
}  // namespace qor
