// semantic_search's own pieces: outer-quote removal, the degraded notice with each kind of
// reason, and the answer line: "warnings" only when there are notices, extra members among the
// standard ones in key order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/semantic_search.h"
#include "support/protocol.h"

namespace qor::commands::semantic_search {
namespace {

TEST(StripOuterQuotes, OnlyAMatchingPairOfTheTrimmedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"two words\"", "two words"}, {"  'x y'  ", "x y"},   {"\" padded \"", " padded "},
      {"\"\"", ""},                   {"\"", "\""},           {"'mixed\"", "'mixed\""},
      {" lead", " lead"},             {"a\"b\"", "a\"b\""},   {"\"a\" \"b\"", "a\" \"b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_outer_quotes(in), out) << in;
}

TEST(DegradedNotice, SpellsOutEachReason) {
  const std::string head = "Lexical search ran in degraded full-file-scan mode.";
  EXPECT_EQ(degraded_notice({}), head);
  EXPECT_EQ(degraded_notice({"home_root", "watcher_unavailable"}),
            head +
                " Reasons: Project root is set to your home directory; large file-system indexes are disabled to "
                "avoid scanning the whole home tree.; (Degraded: watcher_unavailable)");
  EXPECT_EQ(degraded_notice({"search_too_many_files:20000"}),
            head +
                " Reasons: Project source-file count exceeds search_index threshold (20000 files); trigram index "
                "disabled. Narrow project_root or open a smaller subdirectory.");
}

std::string line_of(const protocol::BridgeResponse& r) {
  std::string out;
  EXPECT_TRUE(protocol::append_response_line(r, out));
  return out;
}

TEST(OutcomeResponse, WarningsOnlyWhenPresentAndExtrasInKeyOrder) {
  SemanticSearchOutcome o;
  o.status = "ready";
  o.text = "t";
  o.query = "q";
  o.interpreted_as = "literal";
  o.query_kind = query_shape::Kind::Identifier;
  o.semantic_status = "disabled";
  const std::string plain =
      "{\"id\":\"1\",\"success\":true,\"complete\":false,\"engine_capped\":false,\"fully_degraded\":false,"
      "\"interpreted_as\":\"literal\",\"more_available\":false,\"query\":\"q\",\"query_kind\":\"Identifier\","
      "\"result_count\":0,\"results\":[],\"semantic_status\":\"disabled\",\"status\":\"ready\",\"text\":\"t\"}\n";
  EXPECT_EQ(line_of(outcome_response("1", o)), plain);

  o.warnings = {"w"};
  o.extra = {{"semantic_unavailable", true}, {"lexical_only_fallback", true}};
  lexical::GrepMatch m{"/p/a.txt", "x needle", "needle", 2, 3};
  o.results.push_back(grep_line_json(m, "literal"));
  EXPECT_EQ(line_of(outcome_response("1", o)),
            "{\"id\":\"1\",\"success\":true,\"complete\":false,\"engine_capped\":false,\"fully_degraded\":false,"
            "\"interpreted_as\":\"literal\",\"lexical_only_fallback\":true,\"more_available\":false,\"query\":\"q\","
            "\"query_kind\":\"Identifier\",\"result_count\":1,\"results\":[{\"column\":3,\"file\":\"/p/a.txt\","
            "\"kind\":\"GrepLine\",\"line\":2,\"line_text\":\"x needle\",\"match_text\":\"needle\",\"source\":"
            "\"literal\"}],\"semantic_status\":\"disabled\",\"semantic_unavailable\":true,\"status\":\"ready\","
            "\"text\":\"t\",\"warnings\":[\"w\"]}\n");
}

}  // namespace
}  // namespace qor::commands::semantic_search
