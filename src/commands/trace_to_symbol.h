// trace_to_symbol: the shortest chain of calls from one symbol to a symbol of a given name
// (optionally in a given file), breadth first over the store's call edges. The search and the
// target checks live in callgraph_store/trace_to_symbol.h; this is the command's gate and answer.
// Main thread only.
#pragma once

#include <tl/expected.hpp>

#include "callgraph_store/gate.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_to_symbol {

// The path of `toFile` is checked like `file` before its existence, so a missing file outside the
// root answers the same path error as an existing one; a missing file inside the root answers
// "to_file_not_found" before the store is asked.
// The request's parameters; the command table runs this before the handler.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::trace_to_symbol
