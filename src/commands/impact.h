// impact: every call site a change to a symbol affects, transitively up to a depth, each with its
// caller's signature and parameter names and the calling line as the file reads now. The walk and
// the answer are built in callgraph_store/impact.h (`impact_result`); this is the command around them.
// Main thread; reads the store and the caller files only.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::impact {

// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::impact
