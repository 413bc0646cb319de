/*
 * Restores a named checkpoint of the request's session. The handler looks the checkpoint up, has
 * the paths to restore checked, and only then asks the store to write them, so an unknown name or
 * a refused path ends the request before anything is written.
 */
#include "commands/restore_checkpoint.h"

#include <fmt/format.h>

#include "checkpoint/file_sets.h"
#include "commands/params.h"
#include "context/context.h"
#include "checkpoint/module.h"

namespace qor::commands::restore_checkpoint {
namespace fs = std::filesystem;
using nlohmann::json;

tl::expected<RestoreCheckpointParams, protocol::BridgeResponse> read_restore_checkpoint_params(
    const protocol::RawRequest& req) {
  params::Reader in(req.params, "restore_checkpoint", params::Wording::Required);
  RestoreCheckpointParams p;
  in.required("name", p.name);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const RestoreCheckpointParams& p,
                                context::AppContext& ctx) {
  const std::string session = req.session_or_default();
  auto cp = ctx.module<checkpoint::Module>().store.get(session, p.name);
  if (!cp) return cp.error().to_response(req.id);
  // KeepLink keeps a final symbolic link's own name, so the check applies to the link itself
  // rather than to the file it points at.
  auto paths = qor::checkpoint::files_to_restore(**cp, params::path_check(ctx, req.id, params::PathRule::KeepLink));
  if (!paths) return paths.error().to_response(req.id);
  auto info = ctx.module<checkpoint::Module>().store.restore(session, p.name, *paths);
  if (!info) return info.error().to_response(req.id);
  json body{{"created_at", info->created_at}, {"file_count", info->file_count}, {"name", info->name}};
  // An empty checkpoint restores successfully with file_count 0; the warning keeps the caller from
  // taking that for a rollback of later changes.
  if (info->file_count == 0) {
    body["warning"] = fmt::format(
        "checkpoint '{}' holds no files, so nothing was restored: every change made since it was taken is still "
        "in place. undo takes the session's edits back one operation at a time",
        info->name);
  }
  return protocol::BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::restore_checkpoint
