// trace_to: every call path from an entry point of the project down to a symbol, searched backwards
// through its callers. The search lives in callgraph_store/trace_to.h; this is the command's gate
// and answer.
// Main thread only.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_to {

// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::trace_to
