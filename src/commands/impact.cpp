#include "commands/impact.h"

#include "commands/callgraph_store_adapter.h"

namespace qor::commands::impact {

namespace adapter = callgraph_store_adapter;

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  return adapter::answer_from_store(
      req, ctx, "impact",
      [](adapter::CallgraphStore& store, const std::filesystem::path& path, const adapter::CallgraphParams& params) {
        return adapter::impact_result(store, path.string(), params.symbol, params.depth)
            .map([](const adapter::ImpactResult& result) { return result.to_json(); });
      });
}

}  // namespace qor::commands::impact
