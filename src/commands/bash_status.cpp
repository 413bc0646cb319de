/*
 * Answers a snapshot of one task after giving the registry the chance to record its end. The
 * reader accepts an object or an array and leaves absent fields empty; the handler then checks the
 * id and the mode before it looks the task up. The order of the last two calls matters: the end is
 * recorded first, so the snapshot is built from the state after it.
 */
#include "commands/bash_status.h"

#include <fmt/format.h>

#include "bash_background/module.h"
#include "bash_background/snapshot.h"
#include "bash_background/task_lookup.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_status {

using protocol::BridgeResponse;

namespace {

// One optional text parameter: null reads as absent, another type is the reader's fault.
void read_text(params::Reader& in, const nlohmann::json* v, std::string_view key, std::optional<std::string>& out) {
  if (!v || v->is_null()) return;
  std::string text;
  // On a wrong type `out` stays as it was and the fault stays in `in`, which the caller must ask
  // before using the parameters.
  if (in.value(*v, key, text)) out = std::move(text);
}

}  // namespace

tl::expected<BashStatusParams, BridgeResponse> read_bash_status_params(const protocol::RawRequest& req) {
  // The members are looked for one level down when the request nests them under "params". The key
  // is tested first because a const JSON object must not be indexed by a missing one.
  const nlohmann::json& source = req.params.contains("params") ? req.params["params"] : req.params;
  params::Reader in(req, source, "bash_status", params::Wording::Decoder);
  BashStatusParams p;
  if (source.is_array()) {
    if (source.size() > 2)
      in.refuse(fmt::format("bash_status: invalid params: invalid length {}, expected struct BashStatusParams with 2 "
                            "elements",
                            source.size()));
    // Short arrays are fine: ["t1"] sets only the id, and [] sets neither field. With three items
    // the first two are still read, but the refusal above makes the final check fail.
    read_text(in, source.size() > 0 ? &source[0] : nullptr, "task_id", p.task_id);
    read_text(in, source.size() > 1 ? &source[1] : nullptr, "output_mode", p.output_mode);
  } else if (in.expect_object("BashStatusParams")) {
    read_text(in, in.member("task_id"), "task_id", p.task_id);
    read_text(in, in.member("output_mode"), "output_mode", p.output_mode);
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashStatusParams& p, context::AppContext& ctx) {
  if (!p.task_id) return BridgeResponse::error(req.id, "invalid_request", "bash_status: missing task_id");
  // The mode is checked before the lookup, so a misspelt one is refused even when the task does
  // not exist. The comparison is exact: "Raw" is refused.
  if (p.output_mode && *p.output_mode != "screen" && *p.output_mode != "raw" && *p.output_mode != "both")
    return BridgeResponse::error(req.id, "invalid_request",
                                 "bash_status: output_mode must be one of screen, raw, or both");
  auto& registry = *ctx.module<bash_background::Module>().registry;
  const std::string session = req.session_or_default();
  auto task = bash_background::find_task_for_command(
      registry, {*p.task_id, session, ctx.storage_root(), ctx.config.project_root});
  if (!task)
    return BridgeResponse::error(req.id, "task_not_found", fmt::format("background task not found: {}", *p.task_id));
  // An end seen here is recorded at once; its watches and completion are the watchdog's.
  (void)registry.finish_task(task, bash_background::EndRoad::Watchdog);
  return BridgeResponse::success(req.id, bash_background::snapshot_json(bash_background::task_snapshot(registry, task)));
}

}  // namespace qor::commands::bash_status
