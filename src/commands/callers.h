// "callers": who calls a symbol, from the persisted call-graph store, down to a depth, grouped by
// calling file, with counters for what lies one level beyond.
//
// Main thread only, like every handler.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::callers {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::callers
