// The call-graph store's walk commands, each a gate and an answer around one store query:
// - "callers": who calls a symbol, down to a depth, grouped by calling file, with counters for
//   what lies one level beyond (callgraph_store/caller_walk.h);
// - "call_tree": what a symbol calls, as a tree down to a depth, unresolved calls included as
//   leaves (callgraph_store/call_tree.h);
// - "impact": every call site a change to a symbol affects, transitively up to a depth, each with
//   its caller's signature and parameter names and the calling line as the file reads now
//   (callgraph_store/impact.h);
// - "trace_to": every call path from an entry point of the project down to a symbol, searched
//   backwards through its callers (callgraph_store/trace_to.h).
//
// Main thread only, like every handler; the walks read the store and, for impact, the caller files.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::call_walks {

using callgraph_store::CallgraphParams;
using protocol::BridgeResponse;
using protocol::RawRequest;

// Each command's parameters, worded under its name; the command table runs these before the handler.
tl::expected<CallgraphParams, BridgeResponse> read_callers_params(const RawRequest& req);
tl::expected<CallgraphParams, BridgeResponse> read_call_tree_params(const RawRequest& req);
tl::expected<CallgraphParams, BridgeResponse> read_impact_params(const RawRequest& req);
tl::expected<CallgraphParams, BridgeResponse> read_trace_to_params(const RawRequest& req);

BridgeResponse handle_callers(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx);
BridgeResponse handle_call_tree(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx);
BridgeResponse handle_impact(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx);
BridgeResponse handle_trace_to(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx);

}  // namespace qor::commands::call_walks
