// semantic_search's answer line: "warnings" only when there are notices, extra members among the
// standard ones in key order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/semantic_search.h"
#include "support/protocol.h"

namespace qor::commands::semantic_search {
namespace {

// EXPECT_TRUE does not stop the test, so a failed append is reported and whatever was written is
// still returned for the caller's comparison.
std::string line_of(const protocol::BridgeResponse& r) {
  std::string out;
  EXPECT_TRUE(protocol::append_response_line(r, out));
  return out;
}

TEST(OutcomeResponse, WarningsOnlyWhenPresentAndExtrasInKeyOrder) {
  semantic_index::SemanticSearchOutcome o;
  o.status = "ready";
  o.text = "t";
  o.query = "q";
  o.interpreted_as = "literal";
  o.query_kind = query_shape::Kind::Identifier;
  o.semantic_status = "disabled";
  // "id" and "success" lead the line, outside the key order; the members after them are sorted. An
  // empty result list is still written as [], whereas an empty warning list leaves no member at
  // all.
  const std::string plain =
      "{\"id\":\"1\",\"success\":true,\"complete\":false,\"engine_capped\":false,\"fully_degraded\":false,"
      "\"interpreted_as\":\"literal\",\"more_available\":false,\"query\":\"q\",\"query_kind\":\"Identifier\","
      "\"result_count\":0,\"results\":[],\"semantic_status\":\"disabled\",\"status\":\"ready\",\"text\":\"t\"}\n";
  EXPECT_EQ(line_of(outcome_response("1", o)), plain);

  o.warnings = {"w"};
  // Given out of order on purpose: "lexical_only_fallback" must land between "interpreted_as" and
  // "more_available", and "semantic_unavailable" directly after "semantic_status".
  o.extra = {{"semantic_unavailable", true}, {"lexical_only_fallback", true}};
  lexical::GrepMatch m{"/p/a.txt", "x needle", "needle", 2, 3};
  // The second argument comes out as "source". Nothing here sets a count, so the expected
  // "result_count" of 1 has to follow from the size of results.
  o.results.push_back(semantic_index::grep_line_json(m, "literal"));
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
