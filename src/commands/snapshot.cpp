/*
 * Backs up one file on request: the reader takes the required "file", the context checks that
 * path, and the backup module's store makes the copy and yields the id for the answer. A failure
 * at any step ends the request with that step's error.
 */
#include "commands/snapshot.h"

#include "commands/params.h"
#include "context/context.h"
#include "backup/module.h"

namespace qor::commands::snapshot {

tl::expected<SnapshotParams, protocol::BridgeResponse> read_snapshot_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "snapshot", params::Wording::Required);
  SnapshotParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const SnapshotParams& p, context::AppContext& ctx) {
  auto path = ctx.validate_path(req.id, p.file);
  if (!path) return std::move(path.error());
  // The store gets the checked path, never the raw p.file, so the check must stay first.
  auto id = ctx.module<backup::Module>().store.snapshot(req.session_or_default(), *path, "manual snapshot", std::nullopt);
  if (!id) return id.error().to_response(req.id);
  return protocol::BridgeResponse::success(req.id, nlohmann::json{{"backup_id", *id}});
}

}  // namespace qor::commands::snapshot
