/*
 * Checks how a search pattern is reduced to literals and trigrams that narrow the candidate files
 * without losing one that could match. plan_pattern fills required with literals that must all
 * occur and groups with sets of which one alternative must occur; with both empty, nothing can be
 * ruled out. Regex patterns and literal needles have separate tables because the same text can
 * give different plans. The last test goes on to build_query, which turns the literals into
 * trigram keys with masks for the byte that follows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_index/query.h"
#include "search_index/trigram.h"

namespace qor::search_index {
namespace {

using Lits = std::vector<std::string>;

struct PlanCase {
  const char* pattern;
  bool case_insensitive;
  Lits required;
  std::vector<Lits> groups;
};

// A literal under three bytes holds no trigram, and one such alternative voids its whole group:
// foo|ba plans nothing, since a file may match through ba alone. A repeated last character is cut
// off, so abcd+ keeps abc while abc+ is left with two bytes. (foo)*bar drops foo, which may occur
// zero times.
TEST(QueryPlanner, RegexPlans) {
  const PlanCase cases[] = {
      {"ab", false, {}, {}},
      {"x", false, {}, {}},
      {"foo|ba", false, {}, {}},
      {"foo|bar", false, {}, {{"foo", "bar"}}},
      {"(foo)*bar", false, {"bar"}, {}},
      {"(foo)+bar", false, {"foo", "bar"}, {}},
      {"x{2,}yz", false, {}, {}},
      {"foo(cat|dog)+qux", false, {"foo", "qux"}, {{"cat", "dog"}}},
      {"(abc|d)x", false, {}, {}},
      {"get_(user|account)_by_id", false, {"get_", "_by_id"}, {{"user", "account"}}},
      {"(foo.*bar|qux)", false, {}, {{"foo", "bar", "qux"}}},
      {"(?i)foo", false, {}, {}},
      {"(?x)foo bar", false, {}, {}},
      {"(?=foo)bar", false, {}, {}},
      {"foo", true, {"foo"}, {}},
      {"Résumé", true, {}, {}},
      {"Résumé", false, {"Résumé"}, {}},
      {"foo(", false, {}, {}},
      {"^fn\\s+main\\b", false, {"main"}, {}},
      {"abc+", false, {}, {}},
      {"abcd+", false, {"abc"}, {}},
      {"a\\.b\\(c", false, {"a.b(c"}, {}},
      {"\\x41BC", false, {"ABC"}, {}},
      {"foo[[]bar", false, {}, {}},
      {"foo[[:alpha:]]bar", false, {"foo", "bar"}, {}},
      {"foo[]x]bar", false, {"foo", "bar"}, {}},
      {"foo\\1", false, {}, {}},
      {"foo|", false, {}, {}},
      {"(?P<n>hello)|(?<m>world)", false, {}, {{"hello", "world"}}},
      // Under Unicode case folding k and s also match the Kelvin sign and the long s.
      {"kelvin", true, {"elvin"}, {}},
      {"mass_assign", true, {"ign"}, {}},
      {"class|nothing", true, {}, {{"cla", "nothing"}}},
      {"sks|other", true, {}, {}},
      {"kelvin", false, {"kelvin"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    QueryPlan plan = plan_pattern({PatternText::Kind::Regex, c.pattern, c.case_insensitive});
    EXPECT_EQ(plan.required, c.required);
    EXPECT_EQ(plan.groups, c.groups);
  }
}

// Metacharacters are plain bytes here. Ignoring case, kelvin keeps its k, unlike in the regex
// table, but a needle with a non-ASCII character gives no plan.
TEST(QueryPlanner, LiteralNeedlesAreBytes) {
  const PlanCase cases[] = {
      {"foo(", false, {"foo("}, {}},
      {"a.b", false, {"a.b"}, {}},
      {"ab", false, {}, {}},
      {"kelvin", true, {"kelvin"}, {}},
      {"caf\xC3\xA9", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    QueryPlan plan = plan_pattern({PatternText::Kind::Literal, c.pattern, c.case_insensitive});
    EXPECT_EQ(plan.required, c.required);
    EXPECT_TRUE(plan.groups.empty());
  }
}

TEST(QueryPlanner, GroupKeyLeftOpenByAShortLiteralKeepsNoMask) {
  // "foo" ends with its only trigram; "foobar" continues it with 'b'. A file holding only "foo;"
  // must stay a candidate.
  TrigramQuery q = build_query({PatternText::Kind::Regex, "foo|foobar", false});
  ASSERT_EQ(q.group_queries.size(), 1u);
  const std::uint32_t foo = trigram_key(reinterpret_cast<const unsigned char*>("foo"));
  EXPECT_EQ(q.group_queries[0].masks.at(foo), 0);
  // Required literals each hold on their own: their masks may combine.
  TrigramQuery r = build_query({PatternText::Kind::Regex, "foo.*foobar", false});
  // The key foo comes from both literals: the first adds no bit, foobar adds the one for 'b'.
  EXPECT_EQ(r.required_masks.at(foo), next_byte_bit('b'));
  EXPECT_EQ(r.required_trigrams.front(), foo);
}

}  // namespace
}  // namespace qor::search_index
