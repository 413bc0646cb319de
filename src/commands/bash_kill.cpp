/*
 * Reads one task id, finds its task, has the registry kill it and answers a snapshot of what is
 * left. The reader lets a missing id through and the handler refuses it, so a badly typed request
 * and an empty one get different messages. Lookup and kill share one result, so that both kinds of
 * failure leave through the same error branch.
 */
#include "commands/bash_kill.h"

#include <fmt/format.h>

#include "bash_background/module.h"
#include "bash_background/snapshot.h"
#include "bash_background/task_lookup.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_kill {

using protocol::BridgeResponse;

tl::expected<BashKillParams, BridgeResponse> read_bash_kill_params(const protocol::RawRequest& req) {
  // The test comes first because a const JSON object must not be indexed by a key it lacks. Both
  // branches are references, so `id` below points into the request and nothing is copied.
  const nlohmann::json& source = req.params.contains("params") ? req.params["params"] : req.params;
  params::Reader in(source, "bash_kill", params::Wording::Decoder);
  BashKillParams p;
  const nlohmann::json* id = nullptr;
  if (source.is_array()) {
    if (source.size() > 1)
      in.refuse(fmt::format(
          "bash_kill: invalid params: invalid length {}, expected struct BashKillParams with 1 element", source.size()));
    if (!source.empty()) id = &source[0];
  } else if (in.expect_object("BashKillParams")) {
    id = in.member("task_id");
  }
  // The reader is asked first, so an array already refused for its length sets nothing. An empty
  // array leaves `id` null and passes; the handler then answers "missing task_id".
  if (std::string text; in && id && !id->is_null() && in.value(*id, "task_id", text)) p.task_id = std::move(text);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashKillParams& p, context::AppContext& ctx) {
  if (!p.task_id) return BridgeResponse::error(req.id, "invalid_request", "bash_kill: missing task_id");
  auto& registry = *ctx.module<bash_background::Module>().registry;
  const std::string session = req.session_or_default();
  auto task = bash_background::find_task_for_command(
      registry, {*p.task_id, session, ctx.storage_root(), ctx.config.project_root});
  // A task found in another session is killed in its own. The answer waits for the group to go,
  // not for the output to be read and compressed: the completion reports that.
  auto killed = task ? registry.kill_task(*p.task_id, task->session_id, bash_background::KillReason::Killed,
                                          bash_background::EndRoad::Watchdog)
                     : tl::expected<bash_background::PersistedTask, std::string>(
                           tl::unexpected(fmt::format("background task not found: {}", *p.task_id)));
  if (!killed) {
    // The error is plain text, so its wording picks the code: "background task not found: t1"
    // gives task_not_found, and a text without "not found" gives kill_failed.
    const bool missing = killed.error().find("not found") != std::string::npos;
    return BridgeResponse::error(req.id, missing ? "task_not_found" : "kill_failed", killed.error());
  }
  // `task` is not null here: a failed lookup became an error above and has returned.
  return BridgeResponse::success(
      req.id, bash_background::snapshot_json(
                  bash_background::task_snapshot(registry, task, bash_background::FinishedOutput::IfBuilt)));
}

}  // namespace qor::commands::bash_kill
