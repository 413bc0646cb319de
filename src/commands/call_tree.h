// call_tree: what a symbol calls, as a tree down to a depth, unresolved calls included as leaves.
// The tree itself is built in callgraph_store/call_tree.h; this is the command's gate and answer.
// Main thread only.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::call_tree {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::call_tree
