/*
 * Answers the two checkpoint commands: one saves a named set of files, the other lists the paths
 * held under a name. Each command has a reader that turns the raw request into a parameter struct
 * or an error answer, and a handler that takes that struct and talks to the checkpoint store held
 * by the context. Both handlers look the name up under the same session, the request's own or the
 * default, so a checkpoint is found again only with the session it was taken in.
 */
#include "commands/checkpoint.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/entry.h"
#include "checkpoint/file_sets.h"
#include "commands/params.h"
#include "context/context.h"
#include "backup/module.h"
#include "checkpoint/module.h"

namespace qor::commands::checkpoint {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

// A "files" value that is not an array is passed over, and so are elements that are not strings:
// ["a", 3, "b"] yields a and b, while [3] yields an empty list, which reads the same as no "files"
// at all.
tl::expected<CheckpointParams, BridgeResponse> read_checkpoint_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "checkpoint", params::Wording::Required);
  CheckpointParams p;
  in.required("name", p.name);
  if (const json* files = in.member("files"); files && files->is_array()) {
    for (const auto& f : *files) {
      if (f.is_string()) p.files.push_back(f.get<std::string>());
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<CheckpointPathsParams, BridgeResponse> read_checkpoint_paths_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "checkpoint_paths", params::Wording::Required);
  CheckpointPathsParams p;
  in.required("name", p.name);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const CheckpointParams& p, context::AppContext& ctx) {
  const std::string session = req.session_or_default();
  // The paths are checked before the store is called, so a refused path ends the request with no
  // checkpoint created.
  auto files = qor::checkpoint::files_to_take(p.files, ctx.module<backup::Module>().store, session,
                                         params::path_check(ctx, req.id, params::PathRule::KeepLink));
  if (!files) return files.error().to_response(req.id);
  auto info = ctx.module<qor::checkpoint::Module>().store.create(session, p.name, *files, ctx.module<backup::Module>().store);
  if (!info) return info.error().to_response(req.id);
  json body = json{{"created_at", info->created_at}, {"file_count", info->file_count}, {"name", info->name}};
  // Taken before the session edited anything, it could never put a file back: say so now, while the
  // agent can still take it again with the files it means to protect.
  if (info->file_count == 0) {
    body["warning"] = fmt::format(
        "checkpoint '{}' holds no files: without 'files' it takes the files this session has edited, and it "
        "has edited none yet; restoring it would change nothing. Pass 'files' (the paths to keep) to include "
        "files",
        info->name);
  }
  // The key appears only when some file was left out, each with its own error; the request still
  // succeeds.
  if (!info->skipped.empty()) {
    json skipped = json::array();
    for (const auto& s : info->skipped) skipped.push_back(json{{"error", s.error}, {"file", backup::path_text(s.path)}});
    body["skipped"] = std::move(skipped);
  }
  return BridgeResponse::success(req.id, std::move(body));
}

BridgeResponse handle_checkpoint_paths(const protocol::RawRequest& req, const CheckpointPathsParams& p,
                                       context::AppContext& ctx) {
  auto cp = ctx.module<qor::checkpoint::Module>().store.get(req.session_or_default(), p.name);
  if (!cp) return cp.error().to_response(req.id);
  const std::vector<fs::path> paths = qor::checkpoint::listed_paths(**cp);
  json texts = json::array();
  for (const auto& path : paths) texts.push_back(backup::path_text(path));
  return BridgeResponse::success(req.id, json{{"file_count", paths.size()}, {"name", p.name}, {"paths", std::move(texts)}});
}

}  // namespace qor::commands::checkpoint
