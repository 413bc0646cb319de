// "list_checkpoints": the request's session's checkpoints, in no particular order.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::list_checkpoints {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::list_checkpoints
