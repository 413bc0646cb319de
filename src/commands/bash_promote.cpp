/*
 * Passes one task id and the request's session to the registry's promotion and answers the id
 * back. The reader refuses a request without an id, so the handler needs no check for it.
 */
#include "commands/bash_promote.h"

#include <fmt/format.h>

#include "bash_background/module.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_promote {

using protocol::BridgeResponse;

tl::expected<BashPromoteParams, BridgeResponse> read_bash_promote_params(const protocol::RawRequest& req) {
  auto source = params::object_or_positional(req, {"task_id"});
  if (!source) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request",
                                                fmt::format("bash_promote: invalid params: {}", source.error())));
  }
  params::Reader in(req, *source, "bash_promote", params::Wording::Decoder);
  BashPromoteParams p;
  if (!in.expect_object("BashPromoteParams")) return tl::unexpected(in.error(req.id));
  in.required("task_id", p.task_id);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashPromoteParams& p, context::AppContext& ctx) {
  // The session goes along with the id, unlike in bash_notify, where the id alone is enough.
  auto promoted = ctx.module<bash_background::Module>().registry->promote_task(p.task_id, req.session_or_default());
  if (!promoted) {
    // A failure is only text, so its wording selects the code: task_not_found when it contains
    // "not found", execution_failed otherwise.
    const bool missing = promoted.error().find("not found") != std::string::npos;
    return BridgeResponse::error(req.id, missing ? "task_not_found" : "execution_failed", promoted.error());
  }
  return BridgeResponse::success(req.id, nlohmann::json{{"promoted", true}, {"task_id", p.task_id}});
}

}  // namespace qor::commands::bash_promote
