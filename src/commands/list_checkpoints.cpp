/*
 * Copies the checkpoint store's listing for the request's session, or the default session when
 * none is named, into a JSON array. With no checkpoints the answer is still a success holding an
 * empty array.
 */
#include "commands/list_checkpoints.h"

#include "context/context.h"
#include "checkpoint/module.h"

namespace qor::commands::list_checkpoints {
using nlohmann::json;

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  json out = json::array();
  for (const auto& info : ctx.module<checkpoint::Module>().store.list(req.session_or_default())) {
    out.push_back(json{{"created_at", info.created_at}, {"file_count", info.file_count}, {"name", info.name}});
  }
  return protocol::BridgeResponse::success(req.id, json{{"checkpoints", std::move(out)}});
}

}  // namespace qor::commands::list_checkpoints
