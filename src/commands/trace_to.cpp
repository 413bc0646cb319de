/*
 * Hands the request to the shared store adapter together with a lambda that runs the search on the
 * store, the path and the parameters it is given.
 */
#include "commands/trace_to.h"

#include "commands/callgraph_store_adapter.h"

namespace qor::commands::trace_to {

namespace adapter = callgraph_store_adapter;

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  return adapter::answer_from_store(
      req, ctx, "trace_to",
      [](adapter::CallgraphStore& store, const std::filesystem::path& path, const adapter::CallgraphParams& params) {
        // map converts a successful result to JSON and passes an error through unchanged for the
        // adapter to word.
        return adapter::trace_to_result(store, path.string(), params.symbol, params.depth)
            .map([](const adapter::TraceToResult& result) { return result.to_json(); });
      });
}

}  // namespace qor::commands::trace_to
