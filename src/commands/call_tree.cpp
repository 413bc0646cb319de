/*
 * Answers call_tree through the shared adapter, which reads the parameters, checks the path and
 * gets the store; the callback only builds the tree and converts its root, so a store error goes
 * back to the adapter for wording.
 */
#include "commands/call_tree.h"

#include "commands/callgraph_store_adapter.h"

namespace qor::commands::call_tree {

namespace adapter = callgraph_store_adapter;

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  return adapter::answer_from_store(
      req, ctx, "call_tree",
      [](adapter::CallgraphStore& store, const std::filesystem::path& path, const adapter::CallgraphParams& params) {
        return adapter::call_tree_result(store, path.string(), params.symbol, params.depth)
            .map([](const adapter::CallTreeNode& root) { return root.to_json(); });
      });
}

}  // namespace qor::commands::call_tree
