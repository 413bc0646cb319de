// The inspection commands' parameters: every refusal with its exact text, the defaults and caps of
// topK, the forms of sections and scope, and the order in which the checks answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/inspect.h"
#include "support/protocol.h"

namespace qor::commands::inspect {
namespace {

using nlohmann::json;
using C = InspectCategory;

// The id is checked again in one of the refusals below, which has to carry it back.
protocol::RawRequest request(json params) {
  protocol::RawRequest req;
  req.id = "7";
  req.command = "inspect";
  req.params = std::move(params);
  return req;
}

// An answer without a message gives an empty string, so the comparison fails with a readable
// difference and does not throw.
std::string message_of(const protocol::BridgeResponse& r) { return r.data.value("message", std::string()); }

// An empty error marks a row that must be accepted; want is compared only then.
struct TopKCase {
  const char* name;
  json params;
  std::uint32_t want = 0;   // when accepted
  const char* error = "";   // when refused
};

// Absent, null and blank strings all mean the default of 20, and larger numbers are lowered to
// 100. A number in a string is refused, and so is a whole float such as 5.0: the JSON type has to
// be an integer.
TEST(InspectTopK, AcceptsDefaultsCapsAndRefuses) {
  const char* kPositive = "inspect: topK must be a positive integer";
  // The top_k spelling is looked at only when topK is absent. A topK of null is present and hides
  // it, so the row with top_k 50 gives 20 and not 50. The blank string ends in U+3000, so blank
  // covers Unicode spaces and not just ASCII ones. The huge row is the largest 64-bit unsigned
  // value, which must be capped without wrapping around in the 32-bit result.
  const std::vector<TopKCase> cases = {
      {"absent", json::object(), 20},
      {"null", {{"topK", nullptr}}, 20},
      {"null topK hides top_k", {{"topK", nullptr}, {"top_k", 50}}, 20},
      {"blank string", {{"topK", " \t\u3000"}}, 20},
      {"empty string", {{"topK", ""}}, 20},
      {"one", {{"topK", 1}}, 1},
      {"capped", {{"topK", 250}}, 100},
      {"huge", {{"topK", 18446744073709551615ULL}}, 100},
      {"topK wins over top_k", {{"topK", 5}, {"top_k", 50}}, 5},
      {"top_k alone", {{"top_k", 50}}, 50},
      {"zero", {{"topK", 0}}, 0, "inspect: topK must be greater than 0"},
      {"top_k zero", {{"top_k", 0}}, 0, "inspect: topK must be greater than 0"},
      {"numeric string", {{"topK", "5"}}, 0, kPositive},
      {"negative", {{"topK", -1}}, 0, kPositive},
      {"fraction", {{"topK", 1.5}}, 0, kPositive},
      {"whole float", {{"topK", 5.0}}, 0, kPositive},
      {"boolean", {{"topK", true}}, 0, kPositive},
      {"array", {{"topK", json::array({5})}}, 0, kPositive},
      {"object", {{"topK", json::object()}}, 0, kPositive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_inspect_params(request(c.params));
    // Looks at the first character of the text, which is the terminator when the row has no error.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().data.value("code", ""), "invalid_request");
      EXPECT_EQ(message_of(got.error()), c.error);
    } else {
      ASSERT_TRUE(got) << message_of(got.error());
      EXPECT_EQ(got->top_k, c.want);
    }
  }
}

// An empty want without an error is a real expectation: the value is accepted and names no
// category.
struct SectionsCase {
  const char* name;
  json value;
  CategorySet want;
  const char* error = "";
};

TEST(InspectSections, FormsNamesAndRefusals) {
  // "all" stands for these six. Registered but disabled categories such as complexity are not
  // among them and are refused when named.
  const CategorySet all = {C::Diagnostics, C::Metrics, C::Todos, C::DeadCode, C::UnusedExports, C::Duplicates};
  const std::vector<SectionsCase> cases = {
      {"null", nullptr, {}},
      {"all", "all", all},
      {"all with todos", json::array({"all", "todos"}), all},
      {"empty array", json::array(), {}},
      {"empty string", "", {}},
      {"blank string", "  ", {}},
      {"null and todos", json::array({nullptr, "todos"}), {C::Todos}},
      {"blank entry skipped", json::array({" ", "metrics"}), {C::Metrics}},
      {"trimmed", " dead_code\n", {C::DeadCode}},
      {"order free", json::array({"duplicates", "dead_code"}), {C::DeadCode, C::Duplicates}},
      {"number entry", json::array({"todos", 3}), {}, "inspect: sections array entries must be strings"},
      {"number", 3, {}, "inspect: sections must be a string or string array"},
      {"object", json::object(), {}, "inspect: sections must be a string or string array"},
      {"boolean", false, {}, "inspect: sections must be a string or string array"},
      {"case", "Todos", {}, "inspect: unknown inspect category 'Todos'"},
      {"inner space", " dead code ", {}, "inspect: unknown inspect category 'dead code'"},
      {"disabled", "complexity", {}, "inspect: category 'complexity' is registered but disabled in v0.33"},
      {"disabled tier 1", json::array({"todos", "outdated_deps"}), {},
       "inspect: category 'outdated_deps' is registered but disabled in v0.33"},
      {"first error ends", json::array({"nope", "complexity"}), {}, "inspect: unknown inspect category 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_sections(&c.value);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A null pointer means the key is absent and gives the same empty set as a JSON null.
  EXPECT_TRUE(parse_sections(nullptr)->empty());
}

TEST(InspectParams, TopKIsCheckedBeforeSectionsAndScopeIsKeptRaw) {
  // Both values are bad, so the message tells which check ran first.
  auto both_bad = read_inspect_params(request({{"topK", 0}, {"sections", 3}}));
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(message_of(both_bad.error()), "inspect: topK must be greater than 0");
  EXPECT_EQ(both_bad.error().id, "7");

  // A scope of the wrong shape is not the reader's to refuse: the configure check comes first.
  auto odd_scope = read_inspect_params(request({{"scope", 42}}));
  ASSERT_TRUE(odd_scope);
  // The number is passed on untouched; scope_entries is what refuses it later.
  EXPECT_EQ(odd_scope->scope, json(42));
}

// given and entries are separate expectations because they can disagree: an array holding only
// null counts as given but yields no entries.
struct ScopeCase {
  const char* name;
  json value;
  bool given;
  std::vector<std::string> entries;
  const char* error = "";
};

// Entries keep their blanks and their "./", so " src " stays as written, while null and blank
// entries of an array are dropped.
TEST(InspectScopeParam, GivenAndEntries) {
  const std::vector<ScopeCase> cases = {
      {"empty array", json::array(), false, {}},
      {"blank string", "  ", false, {}},
      {"only null", json::array({nullptr}), true, {}},
      {"string kept as written", " src ", true, {" src "}},
      {"array", json::array({"a", nullptr, " ", "./b/"}), true, {"a", "./b/"}},
      {"number", 3, true, {}, "inspect: scope must be a string or string array"},
      {"object", json::object(), true, {}, "inspect: scope must be a string or string array"},
      {"array with number", json::array({"a", 1}), true, {}, "inspect: scope array entries must be strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Being given says nothing about being valid: the number 3 counts as given, and only
    // scope_entries refuses it.
    EXPECT_EQ(scope_given(&c.value), c.given);
    auto got = scope_entries(c.value);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.entries);
    }
  }
  // A default-constructed json is null, so this covers a scope sent as null, and the last line one
  // that was not sent.
  const json null_value;
  EXPECT_FALSE(scope_given(&null_value));
  EXPECT_FALSE(scope_given(nullptr));
}

// The list comes out in one fixed order, dead code, unused exports, duplicates, whatever order the
// caller named them in.
TEST(InspectTier2RunList, DefaultCodeOrderAndTier2Only) {
  using V = std::vector<C>;
  // An empty request means all of the tier 2 categories.
  EXPECT_EQ(tier2_run_list({}), (V{C::DeadCode, C::UnusedExports, C::Duplicates}));
  EXPECT_EQ(tier2_run_list({C::Duplicates, C::DeadCode}), (V{C::DeadCode, C::Duplicates}));
  // Naming only categories outside tier 2 gives an empty list; it does not fall back to the full
  // one as an empty request does.
  EXPECT_EQ(tier2_run_list({C::Todos}), V{});
  const json all_value = "all";
  EXPECT_EQ(tier2_run_list(*parse_sections(&all_value)),
            (V{C::DeadCode, C::UnusedExports, C::Duplicates}));

  // The key is categories here, but its value goes by the rules of sections, and the refusal keeps
  // the word sections in its text.
  protocol::RawRequest req = request({{"categories", 7}});
  auto refused = read_tier2_run_params(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "inspect: sections must be a string or string array");
  auto disabled = read_tier2_run_params(request({{"categories", "complexity"}}));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(message_of(disabled.error()), "inspect: category 'complexity' is registered but disabled in v0.33");
}

}  // namespace
}  // namespace qor::commands::inspect
