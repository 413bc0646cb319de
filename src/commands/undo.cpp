/*
 * Restores backups for a session, or lists what a restore would touch. Both handlers take the same
 * parameters and split the same way: with a file they deal with that file's backup, without one
 * with the session's last operation. All state lives in the backup module's store, keyed by
 * session, so an undo reaches only what was recorded under the request's own session.
 */
#include "commands/undo.h"

#include "backup/entry.h"
#include "commands/params.h"
#include "context/context.h"
#include "backup/module.h"

namespace qor::commands::undo {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

tl::expected<UndoParams, BridgeResponse> read_undo_params(const protocol::RawRequest& req, std::string command) {
  params::Reader in(req.params, std::move(command), params::Wording::Option);
  UndoParams p;
  // "file" wins as soon as it is present, even with a wrong value: {"file": 5, "filePath":
  // "a.txt"} is an error and does not fall back to "a.txt".
  const char* key = in.has("file") ? "file" : "filePath";
  if (const json* v = in.member(key)) {
    if (v->is_string()) {
      p.file = v->get<std::string>();
    } else {
      in.wrong_type(key, "a string", *v);
    }
  }
  // A wrong type is only noted in the reader above; this test turns it into the error response, so
  // it must stay after the last read.
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<UndoParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return read_undo_params(req, "undo");
}

tl::expected<UndoParams, BridgeResponse> read_preview_params(const protocol::RawRequest& req) {
  return read_undo_params(req, "undo_preview");
}

namespace {

// Starting from json::array() makes an empty list come out as [], where a default json value would
// be null.
json path_texts(const std::vector<fs::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(backup::path_text(p));
  return out;
}

}  // namespace

BridgeResponse handle(const protocol::RawRequest& req, const UndoParams& p, context::AppContext& ctx) {
  const std::string session = req.session_or_default();
  if (p.file) {
    // Undo writes to the file, so the path goes through the full check, unlike in the preview.
    auto path = ctx.validate_path(req.id, *p.file);
    if (!path) return std::move(path.error());
    auto restored = ctx.module<backup::Module>().store.restore_latest(session, *path);
    if (!restored) return restored.error().to_response(req.id);
    // The path is returned as the caller wrote it, while the whole-operation answer below gives
    // the paths held in the restored entries.
    json body = json{{"backup_id", restored->entry.backup_id}, {"path", *p.file}};
    if (restored->warning) body["warning"] = *restored->warning;
    return BridgeResponse::success(req.id, std::move(body));
  }
  auto op = ctx.module<backup::Module>().store.restore_last_operation(session);
  if (!op) return op.error().to_response(req.id);
  json restored = json::array();
  for (const auto& r : op->restored) restored.push_back(json{{"backup_id", r.backup_id}, {"path", backup::path_text(r.path)}});
  // The count is taken before the array is moved into the response; the braces evaluate left to
  // right, so a size() call placed after the move would see an emptied value.
  const std::size_t count = restored.size();
  return BridgeResponse::success(req.id, json{{"op_id", op->op_id},
                                              {"operation", true},
                                              {"restored", std::move(restored)},
                                              {"restored_count", count},
                                              {"warnings", op->warnings}});
}

BridgeResponse handle_undo_preview(const protocol::RawRequest& req, const UndoParams& p, context::AppContext& ctx) {
  const std::string session = req.session_or_default();
  if (p.file) {
    // Read only, so no root restriction; a relative path still names the project's file, as undo's does.
    auto key = ctx.module<backup::Module>().store.preview_file(session, ctx.resolve_unchecked(*p.file), *p.file);
    if (!key) return key.error().to_response(req.id);
    // The single path goes through the same helper as a whole operation's, so callers get a count
    // and an array in both cases.
    return BridgeResponse::success(req.id, json{{"count", 1}, {"paths", path_texts({*key})}});
  }
  // The preview asks the store for the same session's last operation that undo would restore, so
  // it answers for an undo sent next without a file, provided no new operation is recorded in
  // between.
  auto paths = ctx.module<backup::Module>().store.preview_last_operation(session);
  if (!paths) return paths.error().to_response(req.id);
  return BridgeResponse::success(req.id, json{{"count", paths->size()}, {"paths", path_texts(*paths)}});
}

}  // namespace qor::commands::undo
