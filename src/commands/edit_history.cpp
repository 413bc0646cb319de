/*
 * Lists the stored backups of one file as JSON. read_edit_history_params insists on the path, and
 * handle asks the backup store for that path under the request's session, keeping the order the
 * store returns.
 */
#include "commands/edit_history.h"

#include "commands/params.h"
#include "context/context.h"
#include "backup/module.h"

namespace qor::commands::edit_history {
using nlohmann::json;

tl::expected<EditHistoryParams, protocol::BridgeResponse> read_edit_history_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "edit_history", params::Wording::Required);
  EditHistoryParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const EditHistoryParams& p, context::AppContext& ctx) {
  // Created as an array up front, so a file without backups yields an empty list rather than null.
  json entries = json::array();
  // The store is asked with the resolved path, while the answer below repeats the path as the
  // caller wrote it.
  for (const auto& e : ctx.module<backup::Module>().store.history_of_file(req.session_or_default(), ctx.resolve_unchecked(p.file))) {
    entries.push_back(json{{"backup_id", e.backup_id}, {"description", e.description}, {"timestamp", e.timestamp}});
  }
  return protocol::BridgeResponse::success(req.id, json{{"entries", std::move(entries)}, {"file", p.file}});
}

}  // namespace qor::commands::edit_history
