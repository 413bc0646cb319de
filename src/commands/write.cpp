#include "commands/write.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "backup/files.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "support/log.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::write {
namespace fs = std::filesystem;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::write";

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

tl::expected<WriteParams, BridgeResponse> read_write_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "write", params::Wording::Required);
  WriteParams p;
  in.required("file", p.file);
  in.required("content", p.content);
  if (!in) return tl::unexpected(in.error(req.id));
  // Anything but a JSON false keeps the default.
  if (const auto* v = in.member("create_dirs"); v && v->is_boolean()) p.create_dirs = v->get<bool>();
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_write_params(req);
  if (!p) return std::move(p.error());
  auto resolved = ctx.validate_path(req.id, p->file);
  if (!resolved) return std::move(resolved.error());
  const fs::path& path = *resolved;
  const std::string session = req.session_or_default();

  const bool created = !exists_following_links(path);
  std::string old_text;
  std::optional<std::string> backup_id;
  if (created) {
    backup_id = ctx.backups.record_tombstone(session, op_id, path, "write: file created by write");
  } else {
    if (auto text = write_pipeline::read_user_text(path)) {
      old_text = std::move(*text);
    } else {
      log::warn(kLogTarget, "write: failed to read existing file before diff for {}: {}", p->file, text.error());
    }
    auto backed = write_pipeline::backup_before_edit(ctx.backups, session, path, "write: pre-write backup", op_id);
    if (!backed) return backed.error().to_response(req.id);
    backup_id = std::move(*backed);
  }

  if (p->create_dirs && path.has_parent_path()) {
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        if (created) ctx.backups.discard_backup(session, op_id);
        return BridgeResponse::error(req.id, "invalid_request",
                                     "write: failed to create directories: " + backup::files::os_error_text(ec));
      }
    }
  }

  auto outcome = write_pipeline::write_format_validate(path, p->content, ctx.config, req.params);
  if (!outcome) {
    if (created) ctx.backups.discard_backup(session, op_id);
    return outcome.error().to_response(req.id);
  }
  // The file holds its old text again: the backup would only undo nothing.
  if (outcome->rolled_back) ctx.backups.discard_backup(session, op_id);

  if (auto now = write_pipeline::read_user_text(path)) {
    context::notify_watched_file_change(ctx, path, created ? context::kFileCreated : context::kFileChanged);
    outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *now, req.params);
  }
  log::debug(kLogTarget, "write: {}", p->file);

  nlohmann::json body{{"file", p->file}, {"created", created}};
  write_pipeline::add_outcome_fields(*outcome, body);
  if (backup_id) body["backup_id"] = *backup_id;
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  const std::string new_text = write_pipeline::read_user_text(path).value_or(p->content);
  if (!created && new_text == old_text) body["no_op"] = true;
  if (write_pipeline::wants_diff(req.params)) body["diff"] = write_pipeline::diff_summary(req.params, old_text, new_text);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::write
