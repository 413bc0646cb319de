#include "commands/checkpoint.h"

#include <algorithm>

#include "backup/entry.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/paths.h"
#include "backup/module.h"
#include "checkpoint/module.h"

namespace qor::commands::checkpoint {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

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

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto p = read_checkpoint_params(req);
  if (!p) return std::move(p.error());
  const std::string session = req.session_or_default();
  std::vector<std::string> given = std::move(p->files);
  if (given.empty()) {
    for (const auto& f : ctx.module<backup::Module>().store.tracked_files(session)) given.push_back(f.native());
  }
  std::vector<fs::path> files;
  files.reserve(given.size());
  for (const auto& f : given) {
    auto path = ctx.validate_path_keep_link(req.id, f);
    if (!path) return std::move(path.error());
    files.push_back(std::move(*path));
  }
  auto info = ctx.module<qor::checkpoint::Module>().store.create(session, p->name, files, ctx.module<backup::Module>().store);
  if (!info) return info.error().to_response(req.id);
  json body = json{{"created_at", info->created_at}, {"file_count", info->file_count}, {"name", info->name}};
  if (!info->skipped.empty()) {
    json skipped = json::array();
    for (const auto& s : info->skipped) skipped.push_back(json{{"error", s.error}, {"file", backup::path_text(s.path)}});
    body["skipped"] = std::move(skipped);
  }
  return BridgeResponse::success(req.id, std::move(body));
}

BridgeResponse handle_checkpoint_paths(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto p = read_checkpoint_paths_params(req);
  if (!p) return std::move(p.error());
  auto cp = ctx.module<qor::checkpoint::Module>().store.get(req.session_or_default(), p->name);
  if (!cp) return cp.error().to_response(req.id);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> paths;
  for (const auto& path : (*cp)->file_paths()) {
    paths.push_back(paths::normalize_path(path.is_absolute() ? path : (ec ? fs::path(".") : cwd) / path));
  }
  std::sort(paths.begin(), paths.end());  // component by component: /p/a/b before /p/a-b
  json texts = json::array();
  for (const auto& path : paths) texts.push_back(backup::path_text(path));
  return BridgeResponse::success(req.id, json{{"file_count", paths.size()}, {"name", p->name}, {"paths", std::move(texts)}});
}

}  // namespace qor::commands::checkpoint
