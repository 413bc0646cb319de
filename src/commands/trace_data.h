// trace_data: where a value goes from an expression of one function, through assignments and
// into the parameters of the functions it is passed to, across files. Works on the context's
// in-memory call graph (never the store), borrowed for the request; the tracing itself is
// callgraph/trace_data.h. Main thread.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_data {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::trace_data
