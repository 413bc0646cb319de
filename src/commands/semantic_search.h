// "semantic_search": one command for every kind of query. The query's shape and the hint choose
// the road: a regex or literal search through the grep engine, or the semantic road, which falls
// back to a literal scan of the project's files (or an answer without results) while the semantic
// index cannot answer. Every success has one shape, `SemanticSearchOutcome`.
//
// Runs on the main thread inside one request; reads the context, never writes a file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lexical/records.h"
#include "query_shape/query_shape.h"
#include "semantic_index/index.h"
#include "semantic_index/status.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::semantic_search {

enum class SearchHint { Regex, Literal, Semantic, Auto };

// "regex", "literal", "semantic" or "auto"; none for any other text.
std::optional<SearchHint> parse_hint(std::string_view text);

struct SemanticSearchParams {
  std::string query;               // required; outer quotes removed, must not be blank
  std::uint64_t top_k = 10;        // "top_k" or "topK"; 0 reads as 1, above 100 as 100
  SearchHint hint = SearchHint::Auto;
};
tl::expected<SemanticSearchParams, protocol::BridgeResponse> read_semantic_search_params(
    const protocol::RawRequest& req);

// The query between a matching pair of outer double quotes or apostrophes (of the trimmed text);
// otherwise the query exactly as given, surrounding white space included.
std::string strip_outer_quotes(std::string_view query);

// Everything a successful answer carries; `outcome_response` writes it as the body.
struct SemanticSearchOutcome {
  std::string status;  // "ready", "building", "disabled", "unavailable" or "not_ready"
  bool complete = false;
  std::string text;
  std::string query;
  std::string interpreted_as;  // "regex", "literal", "semantic", "hybrid" or "lexical"
  query_shape::Kind query_kind = query_shape::Kind::NaturalLanguage;
  nlohmann::json results = nlohmann::json::array();
  bool more_available = false;
  bool engine_capped = false;
  bool fully_degraded = false;
  std::string semantic_status;
  std::vector<std::string> warnings;                // written only when not empty
  nlohmann::json extra = nlohmann::json::object();  // merged among the members above
};

protocol::BridgeResponse outcome_response(std::string request_id, SemanticSearchOutcome outcome);

// One grep match as a result object; `source` is "regex" or "literal".
nlohmann::json grep_line_json(const lexical::GrepMatch& match, std::string_view source);

// The notice of a lexical search that ran as a full-file scan, with the project's degraded
// reasons spelled out.
std::string degraded_notice(const std::vector<std::string>& degraded_reasons);

// The semantic index state this request works with. The index build fills it in; until then the
// index counts as disabled.
semantic_index::SemanticIndexStatus current_semantic_status(const context::AppContext& ctx);

// The semantic index the query path ranks: the one the context holds once a build has delivered
// it; null before. A changed index comes as a new object (the scan keeps norms per object).
std::shared_ptr<const semantic_index::SemanticIndex> loaded_semantic_index(const context::AppContext& ctx);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::semantic_search
