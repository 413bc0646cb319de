/*
 * Answers a request by looking its command up in one shared table, which can be entered in two
 * ways. A request handed to dispatch goes through the table's run, while one built in memory goes
 * through run_in_process, reached by a function that dispatch leaves in the context. Both ways end
 * in the same fallback, so an unknown name gets the same error answer from either.
 */
#include "bridge/dispatch.h"

#include <fmt/format.h>

#include "commands/configure.h"
#include "commands/echo.h"
#include "commands/status.h"
#include "context/context.h"
#include "support/log.h"
#include "support/version.h"

namespace qor::bridge {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

BridgeResponse handle_ping(const RawRequest& req, context::AppContext&) {
  return BridgeResponse::success(req.id, nlohmann::json{{"command", "pong"}});
}

BridgeResponse handle_version(const RawRequest& req, context::AppContext&) {
  return BridgeResponse::success(req.id, nlohmann::json{{"version", kVersion}});
}

BridgeResponse handle_echo(const RawRequest& req, const commands::echo::EchoParams& p, context::AppContext&) {
  return commands::echo::handle(req, p);
}

module::CommandTable build_table(const context::AppContext& ctx) {
  module::CommandTable table;
  // Answered by the loop itself.
  table.add_plain("ping", {.decorations = module::Decorations::NoStatusBar}, handle_ping);
  table.add_plain("version", {.decorations = module::Decorations::NoStatusBar}, handle_version);
  table.add<commands::echo::EchoParams>("echo", {}, commands::echo::read_echo_params, handle_echo);
  // The project context.
  table.add<commands::configure::ConfigureParams>(
      "configure", {.path_keys = {"project_root"}, .decorations = module::Decorations::None},
      commands::configure::read_configure_params, commands::configure::handle);
  table.add_plain("status", {.decorations = module::Decorations::NoStatusBar}, commands::status::handle);
  ctx.modules.register_commands(table);
  return table;
}

// An empty optional means the table had no answer for the name. The error carries the request's
// id, so the reply can still be matched to it; a command "foo" gives "unknown command: foo".
BridgeResponse answer_or_unknown(std::optional<BridgeResponse> answer, const RawRequest& req) {
  if (answer) return std::move(*answer);
  log::warn("qor", "unknown command: {}", req.command);
  return BridgeResponse::error(req.id, "unknown_command", fmt::format("unknown command: {}", req.command));
}

}  // namespace

const module::CommandTable& command_table(const context::AppContext& ctx) {
  // Every context holds the same modules, so the first one's table serves them all.
  static const module::CommandTable table = build_table(ctx);
  return table;
}

BridgeResponse dispatch(const RawRequest& req, context::AppContext& ctx) {
  const module::CommandTable& table = command_table(ctx);
  // Set once per context and kept by later calls. The function holds references: the table is
  // static, but ctx must stay at the same address for as long as the function can be called.
  if (!ctx.run_in_process) {
    ctx.run_in_process = [&table, &ctx](const RawRequest& built) {
      return answer_or_unknown(table.run_in_process(built, ctx), built);
    };
  }
  return answer_or_unknown(table.run(req, ctx), req);
}

}  // namespace qor::bridge
