// The one parameter reader of the call-graph commands: defaults and caps of depth by command, the
// first missing parameter named, and a nested "params" object.
#include <gtest/gtest.h>

#include "callgraph_store/gate.h"
#include "commands/params.h"

namespace qor::commands::params {
namespace {

using nlohmann::json;

// The id is fixed because no expectation in these tests looks at it.
protocol::RawRequest request(std::string command, json params) {
  protocol::RawRequest req;
  req.id = "1";
  req.command = std::move(command);
  req.params = std::move(params);
  return req;
}

// A depth above the command's cap is lowered to the cap: 250 becomes 100 for callers and 16 for
// trace_to_symbol. A depth that is negative, fractional or a string counts as not given, so -3
// leaves call_tree at its default 5, 2.5 leaves trace_to at 10 and "4" leaves callers at 1. Zero
// is a depth of its own and does not fall back to the default.
TEST(CallgraphParams, DepthDefaultsAndCaps) {
  struct Case {
    const char* command;
    json params;
    std::uint32_t depth;
  };
  const Case cases[] = {
      {"callers", {{"file", "a"}, {"symbol", "s"}}, 1},
      {"callers", {{"file", "a"}, {"symbol", "s"}, {"depth", 250}}, 100},
      {"trace_to_symbol", {{"file", "a"}, {"symbol", "s"}, {"toSymbol", "t"}, {"depth", 250}}, 16},
      {"call_tree", {{"file", "a"}, {"symbol", "s"}, {"depth", -3}}, 5},
      {"trace_to", {{"file", "a"}, {"symbol", "s"}, {"depth", 2.5}}, 10},
      {"impact", {{"file", "a"}, {"symbol", "s"}, {"depth", 5.0}}, 5},
      {"callers", {{"file", "a"}, {"symbol", "s"}, {"depth", "4"}}, 1},
      {"callers", {{"file", "a"}, {"symbol", "s"}, {"depth", 0}}, 0},
      {"trace_data", {{"file", "a"}, {"symbol", "s"}, {"expression", "x"}, {"depth", 7}}, 7},
  };
  for (const auto& c : cases) {
    auto p = read_callgraph_params(request(c.command, c.params), c.command);
    ASSERT_TRUE(p) << c.params.dump();
    EXPECT_EQ(p->depth, c.depth) << c.command << " " << c.params.dump();
  }
}

// A value of the wrong type counts as missing, so a numeric file is reported just like an absent
// one. The order is file, then symbol, then the command's own parameter, toSymbol or expression.
TEST(CallgraphParams, MissingParametersNameTheFirstInOrder) {
  struct Case {
    const char* command;
    json params;
    const char* message;
  };
  const Case cases[] = {
      {"callers", json::object(), "callers: missing required param 'file'"},
      {"callers", {{"file", 42}, {"symbol", "s"}}, "callers: missing required param 'file'"},
      {"impact", {{"file", "a"}}, "impact: missing required param 'symbol'"},
      {"trace_to_symbol", {{"file", "a"}, {"symbol", "s"}, {"toFile", "b"}}, "trace_to_symbol: missing required param 'toSymbol'"},
      {"trace_data", {{"file", "a"}, {"symbol", "s"}}, "trace_data: missing required param 'expression'"},
  };
  for (const auto& c : cases) {
    auto p = read_callgraph_params(request(c.command, c.params), c.command);
    ASSERT_FALSE(p) << c.params.dump();
    EXPECT_EQ(p.error().data["code"], "invalid_request");
    EXPECT_EQ(p.error().data["message"], c.message);
  }
  // toFile is optional: a mistyped one is dropped without a fault and to_file stays empty.
  auto with_file = read_callgraph_params(
      request("trace_to_symbol", {{"file", "a"}, {"symbol", "s"}, {"toSymbol", "t"}, {"toFile", 3}}),
      "trace_to_symbol");
  ASSERT_TRUE(with_file);
  EXPECT_EQ(with_file->to_file, std::nullopt);
}

TEST(CallgraphParams, ANestedParamsObjectHoldsTheParameters) {
  // The outer file is a number, so reading it in place of the nested one would fail as a missing
  // file.
  const json nested = {{"params", {{"file", "a"}, {"symbol", "s"}, {"depth", 3}}}, {"file", 42}};
  auto p = read_callgraph_params(request("callers", nested), "callers");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->file, "a");
  EXPECT_EQ(p->depth, 3u);
  // A params value that is not an object still hides the outer keys: the valid file beside it does
  // not serve as a fallback.
  auto not_object = read_callgraph_params(request("callers", {{"params", 1}, {"file", "a"}}), "callers");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().data["message"], "callers: missing required param 'file'");
}

}  // namespace
}  // namespace qor::commands::params
