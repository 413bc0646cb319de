// One semantic_search request answered. The query's shape and the hint choose the road: a regex
// or literal search through grep's engine, or the semantic road (the index ranked by meaning,
// boosted by trigram evidence, the best results previewed), which falls back to the trigram hits,
// a literal scan of the project's files or an answer without results while the index cannot
// answer. Every success has one shape, `SemanticSearchOutcome`.
//
// Runs on the main thread inside one request: it reads the index slots it is lent and keeps the
// query's embedding model and norms in the semantic slot; it never writes a file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.h"
#include "lexical/records.h"
#include "query_shape/query_shape.h"
#include "search_index/state.h"
#include "semantic_index/state.h"
#include "support/error.h"

namespace qor::semantic_index {

enum class SearchHint { Regex, Literal, Semantic, Auto };

// "regex", "literal", "semantic" or "auto"; none for any other text.
std::optional<SearchHint> parse_hint(std::string_view text);

// The query between a matching pair of outer double quotes or apostrophes (of the trimmed text);
// otherwise the query exactly as given, surrounding white space included.
std::string strip_outer_quotes(std::string_view query);

// Everything a successful answer carries.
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

// One grep match as a result object; `source` is "regex" or "literal".
nlohmann::json grep_line_json(const lexical::GrepMatch& match, std::string_view source);

// The notice of a lexical search that ran as a full-file scan, with the project's degraded
// reasons spelled out.
std::string degraded_notice(const std::vector<std::string>& degraded_reasons);

// What one request reads of the application, lent for the request.
struct SearchEnvironment {
  const search_index::SearchIndexState& lexical;   // the trigram index and its build
  SemanticIndexState& semantic;                    // status, loaded index, the query's model
  const config::SemanticConfig& config;            // makes the model on first need
  std::filesystem::path project_root;              // canonical
  const std::vector<std::string>& degraded_reasons;
};

struct SearchQuery {
  std::string query;  // as the request gave it: outer quotes are stripped here
  std::uint64_t top_k = 10;
  SearchHint hint = SearchHint::Auto;
};

// The answer, or the refusal: "invalid_request" for a blank query, "invalid_pattern" and
// "unsupported_pattern" for a lexical query grep's engine refuses (with "pattern" and "feature"
// members), "semantic_unavailable", "semantic_search_unavailable" and "semantic_search_failed"
// when ranking was asked for and cannot be done.
tl::expected<SemanticSearchOutcome, error::QorError> semantic_search(SearchEnvironment& env, SearchQuery query);

}  // namespace qor::semantic_index
