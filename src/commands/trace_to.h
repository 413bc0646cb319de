// trace_to: every call path from an entry point of the project down to a symbol, searched backwards
// through its callers. The search lives in callgraph_store/trace_to.h; this is the command's gate
// and answer.
// Main thread only.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_to {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::trace_to
