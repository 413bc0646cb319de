// trace_data: where a value goes from an expression of one function, through assignments and
// into the parameters of the functions it is passed to, across files. Works on the context's
// in-memory call graph (never the store), borrowed for the request; the tracing itself is
// callgraph/trace_data.h. Main thread.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_data {

// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::trace_data
