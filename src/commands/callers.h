// "callers": who calls a symbol, from the persisted call-graph store, down to a depth, grouped by
// calling file, with counters for what lies one level beyond.
//
// Main thread only, like every handler.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::callers {

// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::callers
