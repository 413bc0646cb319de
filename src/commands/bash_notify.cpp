/*
 * Two small commands over the registry's output watches: one adds a watch and answers its id, the
 * other takes that id back and removes it. Each has a reader that collects faults and is asked
 * once at the end, and a handler that makes a single registry call. Neither handler uses the
 * request's session: the task id alone chooses the task.
 */
#include "commands/bash_notify.h"

#include <fmt/format.h>

#include "bash_background/module.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_notify {

using protocol::BridgeResponse;

tl::expected<BashNotifyParams, BridgeResponse> read_bash_notify_params(const protocol::RawRequest& req) {
  auto source = params::object_or_positional(req, {"task_id", "pattern", "regex", "once"});
  if (!source) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request",
                                                fmt::format("bash_notify: invalid params: {}", source.error())));
  }
  params::Reader in(req, *source, "bash_notify", params::Wording::Decoder);
  BashNotifyParams p;
  if (!in.expect_object("BashNotifyParams")) return tl::unexpected(in.error(req.id));
  // A fault in any of these reads stays in the reader, and the check after them refuses the
  // request, so a half-filled `p` is not returned.
  in.required("task_id", p.task_id);
  in.optional("pattern", p.pattern);
  in.optional("regex", p.regex);
  // A null `once` is skipped like a missing one, which keeps the default of true; only an explicit
  // false asks for a watch that stays.
  if (const nlohmann::json* once = in.member("once"); once && !once->is_null()) in.value(*once, "once", p.once);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashNotifyParams& p, context::AppContext& ctx) {
  // The pattern and the regex are handed over as read, even when both are absent; judging them is
  // left to the registry.
  auto added = ctx.module<bash_background::Module>().registry->add_output_watch(p.task_id, p.pattern, p.regex, p.once);
  // The registry's refusal brings its own code and text, so both go to the caller unchanged.
  if (!added) return BridgeResponse::error(req.id, added.error().code, added.error().message);
  return BridgeResponse::success(req.id, nlohmann::json{{"watch_id", *added}});
}

}  // namespace qor::commands::bash_notify

namespace qor::commands::bash_unnotify {

using protocol::BridgeResponse;

tl::expected<BashUnnotifyParams, BridgeResponse> read_bash_unnotify_params(const protocol::RawRequest& req) {
  auto source = params::object_or_positional(req, {"task_id", "watch_id"});
  if (!source) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request",
                                                fmt::format("bash_unnotify: invalid params: {}", source.error())));
  }
  params::Reader in(req, *source, "bash_unnotify", params::Wording::Decoder);
  BashUnnotifyParams p;
  if (!in.expect_object("BashUnnotifyParams")) return tl::unexpected(in.error(req.id));
  // Both ids are needed to name a watch: a request with only one of them is refused here and does
  // not reach the registry.
  in.required("task_id", p.task_id);
  in.required("watch_id", p.watch_id);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashUnnotifyParams& p, context::AppContext& ctx) {
  ctx.module<bash_background::Module>().registry->remove_output_watch(p.task_id, p.watch_id);
  return BridgeResponse::success(req.id, nlohmann::json{{"unregistered", true}});
}

}  // namespace qor::commands::bash_unnotify
