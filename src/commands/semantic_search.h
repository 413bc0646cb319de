// "semantic_search": one command for every kind of query, answered by the semantic index's search
// (semantic_index/search.h): a regex or literal search through the grep engine, or the semantic
// road with its fallbacks. Every success has one shape, written from the search's outcome.
//
// Runs on the main thread inside one request; reads the context, never writes a file.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "semantic_index/search.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::semantic_search {

struct SemanticSearchParams {
  std::string query;               // required; outer quotes removed, must not be blank
  std::uint64_t top_k = 10;        // "top_k" or "topK"; 0 reads as 1, above 100 as 100
  semantic_index::SearchHint hint = semantic_index::SearchHint::Auto;
};
tl::expected<SemanticSearchParams, protocol::BridgeResponse> read_semantic_search_params(
    const protocol::RawRequest& req);

// The outcome written as the answer's body.
protocol::BridgeResponse outcome_response(std::string request_id, semantic_index::SemanticSearchOutcome outcome);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const SemanticSearchParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::semantic_search
