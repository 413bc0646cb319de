/*
 * Reads search parameters in the decoder's strict wording, runs the semantic search and flattens
 * its outcome into one JSON reply. The handler gathers the state of two index modules, the
 * semantic settings, the project root and the degraded reasons into one environment for the
 * search. Warnings and extra fields join the reply only when the outcome has them.
 */
#include "commands/semantic_search.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/params.h"
#include "context/context.h"
#include "lexical/search_roots.h"
#include "search_index/module.h"
#include "semantic_index/module.h"

namespace qor::commands::semantic_search {

using nlohmann::json;
using protocol::BridgeResponse;

tl::expected<SemanticSearchParams, BridgeResponse> read_semantic_search_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "semantic_search", params::Wording::Decoder);
  SemanticSearchParams p;
  // Keys are met in byte order, as the decoder meets them: hint, query, topK, top_k.
  if (const json* hint = in.member("hint"); hint && !hint->is_null()) {
    std::string text;
    if (in.value(*hint, "hint", text)) {
      if (auto parsed = semantic_index::parse_hint(text)) {
        p.hint = *parsed;
      } else {
        // The message carries its own command prefix because refuse answers it exactly as given.
        in.refuse(fmt::format(
            "semantic_search: invalid params: unknown variant `{}`, expected one of `regex`, `literal`, `semantic`, "
            "`auto`",
            text));
      }
    }
  }
  const json* query = in.member("query");
  if (query) in.value(*query, "query", p.query);
  const json* camel = in.member("topK");
  const json* snake = in.member("top_k");
  // Both spellings name one field, so giving both is a duplicate even if one is null. After an
  // earlier fault member returns null for both, and this is skipped.
  if (camel && snake) in.refuse("semantic_search: invalid params: duplicate field `top_k`");
  if (const json* top_k = camel ? camel : snake; top_k && !top_k->is_null()) in.value(*top_k, "top_k", p.top_k);
  // Checked last, so a mistyped hint or top_k is answered ahead of a missing query. The query
  // pointer is also null after an earlier fault, hence the test of the reader first.
  if (in && !query) in.missing({"query"});
  if (!in) return tl::unexpected(in.error(req.id));
  // Out-of-range counts are adjusted, not refused: 0 becomes 1 and 500 becomes 100. A negative
  // number or a string has already been answered as a fault.
  p.top_k = std::clamp<std::uint64_t>(p.top_k, 1, 100);
  return p;
}

BridgeResponse outcome_response(std::string request_id, semantic_index::SemanticSearchOutcome o) {
  // Braced initializers are evaluated left to right, so result_count must stay ahead of results:
  // the size has to be read before the results are moved out.
  json body = {{"complete", o.complete},
               {"engine_capped", o.engine_capped},
               {"fully_degraded", o.fully_degraded},
               {"interpreted_as", o.interpreted_as},
               {"more_available", o.more_available},
               {"query", o.query},
               {"query_kind", std::string(query_shape::kind_name(o.query_kind))},
               {"result_count", o.results.size()},
               {"results", std::move(o.results)},
               {"semantic_status", o.semantic_status},
               {"status", o.status},
               {"text", o.text}};
  if (!o.warnings.empty()) body["warnings"] = o.warnings;
  // Written last, so an extra field replaces a fixed one of the same name.
  for (auto& [key, value] : o.extra.items()) body[key] = value;
  return BridgeResponse::success(std::move(request_id), std::move(body));
}

BridgeResponse handle(const protocol::RawRequest& req, const SemanticSearchParams& p, context::AppContext& ctx) {
  semantic_index::SearchEnvironment env{ctx.module<search_index::Module>().state, ctx.module<semantic_index::Module>().state, ctx.config.semantic,
                                        lexical::canonical_project_root(ctx.config.project_root),
                                        ctx.project.degraded_reasons};
  auto outcome = semantic_index::semantic_search(env, {p.query, p.top_k, p.hint});
  if (!outcome) return outcome.error().to_response(req.id);
  return outcome_response(req.id, std::move(*outcome));
}

}  // namespace qor::commands::semantic_search
