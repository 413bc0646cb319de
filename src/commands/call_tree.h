// call_tree: what a symbol calls, as a tree down to a depth, unresolved calls included as leaves.
// The tree itself is built in callgraph_store/call_tree.h; this is the command's gate and answer.
// Main thread only.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::call_tree {

// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::call_tree
