// "snapshot": a manual backup of one file into the request's session.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::snapshot {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::snapshot
