#include "commands/snapshot.h"

#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::snapshot {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string* file = params::string(req.params, "file");
  if (!file) return protocol::BridgeResponse::error(req.id, "invalid_request", "snapshot: missing required param 'file'");
  auto path = ctx.validate_path(req.id, *file);
  if (!path) return std::move(path.error());
  auto id = ctx.backups.snapshot(req.session_or_default(), *path, "manual snapshot", std::nullopt);
  if (!id) return id.error().to_response(req.id);
  return protocol::BridgeResponse::success(req.id, nlohmann::json{{"backup_id", *id}});
}

}  // namespace qor::commands::snapshot
