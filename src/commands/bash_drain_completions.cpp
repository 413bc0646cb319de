/*
 * Turns the two requests on a session's completion queue into registry calls and JSON answers. The
 * drain copies what the registry hands out into an array; the acknowledgement is read from the
 * request first, then makes two passes, one over the queue and one over the tasks' own marks. Both
 * handlers take the session from session_or_default(), so an acknowledgement sent under one
 * session leaves the tasks of another unmarked.
 */
#include "commands/bash_drain_completions.h"

#include <unordered_set>

#include <fmt/format.h>

#include "bash_background/module.h"
#include "bash_background/snapshot.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_drain_completions {

using protocol::BridgeResponse;

BridgeResponse handle(const protocol::RawRequest& req, const bash_background::BgTaskRegistry& registry) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : registry.drain_completions(req.session_or_default()))
    list.push_back(bash_background::completion_json(c));
  return BridgeResponse::success(req.id, nlohmann::json{{"bg_completions", std::move(list)}});
}

tl::expected<BashAckCompletionsParams, BridgeResponse> read_ack_params(const protocol::RawRequest& req) {
  auto source = params::object_or_positional(req, {"task_ids"});
  if (!source) {
    return tl::unexpected(BridgeResponse::error(
        req.id, "invalid_request", fmt::format("bash_ack_completions: invalid params: {}", source.error())));
  }
  params::Reader in(req, *source, "bash_ack_completions", params::Wording::Decoder);
  BashAckCompletionsParams p;
  if (!in.expect_object("BashAckCompletionsParams")) return tl::unexpected(in.error(req.id));
  // Missing or null ids leave the vector empty, which is no error: handle_ack then answers an
  // empty list without touching the registry.
  if (const nlohmann::json* ids = in.member("task_ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) {
      in.wrong_type("task_ids", "a sequence", *ids);
    } else {
      for (const auto& id : *ids) {
        std::string text;
        // The first item that is not text ends the loop, and the reader's check below refuses the
        // whole request, so ids read before it are not acknowledged either.
        if (!in.value(id, "task_ids", text)) break;
        p.task_ids.push_back(std::move(text));
      }
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle_ack(const protocol::RawRequest& req, const BashAckCompletionsParams& p, context::AppContext& ctx) {
  nlohmann::json acked = nlohmann::json::array();
  if (p.task_ids.empty()) return BridgeResponse::success(req.id, nlohmann::json{{"acked_task_ids", std::move(acked)}});
  const std::string session = req.session_or_default();
  auto& registry = *ctx.module<bash_background::Module>().registry;
  (void)registry.ack_completions(session, std::unordered_set<std::string>(p.task_ids.begin(), p.task_ids.end()));
  // The queue's lock is let go before any task's: the marks write files.
  for (const auto& id : p.task_ids) {
    const auto task = registry.get(id);
    // An id that is unknown or belongs to another session is left out of the answer, not reported
    // as an error.
    if (!task || task->session_id != session) continue;
    // For [a, x, a] with x unknown and both marks of a taken, the answer is [a, a].
    if (registry.set_completion_delivered(task)) acked.push_back(id);
  }
  return BridgeResponse::success(req.id, nlohmann::json{{"acked_task_ids", std::move(acked)}});
}

}  // namespace qor::commands::bash_drain_completions
