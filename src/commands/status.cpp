/*
 * Wraps the context's snapshot in a success answer; the handler has no error path of its own.
 */
#include "commands/status.h"

#include "context/status.h"

namespace qor::commands::status {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  return protocol::BridgeResponse::success(req.id, context::build_snapshot(ctx, req.session_or_default()));
}

}  // namespace qor::commands::status
