#include "commands/bash.h"

#include <variant>

#include "bash_background/module.h"
#include "bash_rewrite/dispatch.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"

namespace qor::commands::bash {

using protocol::BridgeResponse;

tl::expected<BashParams, BridgeResponse> read_bash_params(const protocol::RawRequest& req) {
  // A "params" object, when given, holds the parameters instead of the request's own members.
  const nlohmann::json& source = req.params.contains("params") ? req.params["params"] : req.params;
  params::Reader in(source, "bash", params::Wording::Decoder);
  BashParams p;
  if (!in.expect_object("BashParams")) return tl::unexpected(in.error(req.id));
  in.required("command", p.command);
  if (const nlohmann::json* t = in.member("timeout"); t && !t->is_null()) {
    std::uint64_t timeout = 0;
    if (in.value(*t, "timeout", timeout)) p.timeout = timeout;
  }
  in.optional("workdir", p.workdir);
  in.optional("background", p.background);
  in.optional("pty", p.pty);
  for (auto [key, out] : {std::pair{"pty_rows", &p.pty_rows}, std::pair{"pty_cols", &p.pty_cols}}) {
    const nlohmann::json* v = in.member(key);
    std::uint64_t n = 0;
    if (v && !v->is_null() && in.value(*v, key, n, {0, 0xffff}) && n) *out = static_cast<std::uint16_t>(n);
  }
  in.optional("notify_on_completion", p.notify_on_completion);
  in.optional("compressed", p.compressed);
  if (const nlohmann::json* env = in.member("env")) {
    if (!env->is_object()) {
      in.wrong_type("env", "a map", *env);
    } else {
      for (const auto& [key, value] : env->items()) {
        std::string text;
        if (!in.value(value, "env." + key, text)) break;
        p.env[key] = std::move(text);
      }
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

namespace {

// The rules read relative paths from the project root, where the tools resolve them; a line meant
// for another directory is left to the shell.
bool runs_at_project_root(const BashParams& p, const context::AppContext& ctx) {
  if (!p.workdir) return true;
  if (!ctx.config.project_root) return false;
  std::error_code ec;
  return std::filesystem::equivalent(*p.workdir, *ctx.config.project_root, ec);
}

// The answer of a rewrite rule that took the line, or nothing when the shell must run it.
std::optional<BridgeResponse> answer_by_rewrite(const protocol::RawRequest& req, const BashParams& p,
                                                context::AppContext& ctx) {
  if (!ctx.config.experimental_bash_rewrite || !runs_at_project_root(p, ctx)) return std::nullopt;
  auto tried = bash_rewrite::dispatch::try_rewrite(p.command, req.session_id, ctx);
  if (!tried) return std::nullopt;
  if (auto* handled = std::get_if<bash_rewrite::rules::Handled>(&tried->outcome)) {
    handled->response.id = req.id;
    return std::move(handled->response);
  }
  log::warn("qor::bash_rewrite::dispatch", "bash rewrite rule {} declined: {}", tried->rule->name,
            std::get<bash_rewrite::rules::Declined>(tried->outcome).reason);
  return std::nullopt;
}

}  // namespace

BridgeResponse handle(const protocol::RawRequest& req, const BashParams& p, context::AppContext& ctx) {
  if (auto rewritten = answer_by_rewrite(req, p, ctx)) return std::move(*rewritten);
  bash_background::SpawnRequest request;
  request.session_id = req.session_or_default();
  request.command = p.command;
  request.workdir = p.workdir;
  request.env = p.env;
  request.timeout_ms = p.timeout;
  request.background = p.background;
  request.pty = p.pty;
  request.notify_on_completion = p.notify_on_completion;
  request.compressed = p.compressed;
  request.pty_rows = p.pty_rows;
  request.pty_cols = p.pty_cols;
  bash_background::SpawnSettings settings;
  settings.background_enabled = ctx.config.experimental_bash_background;
  settings.max_tasks = ctx.config.max_background_bash_tasks;
  settings.project_root = ctx.config.project_root;
  settings.storage_root = ctx.storage_root();

  auto spawned = ctx.module<bash_background::Module>().registry->spawn(request, settings);
  if (!spawned) {
    const auto& failure = spawned.error();
    if (failure.feature_disabled) return BridgeResponse::error(req.id, "feature_disabled", failure.message);
    const bool limit = failure.message.find("limit exceeded") != std::string::npos;
    return BridgeResponse::error(req.id, limit ? "background_task_limit_exceeded" : "execution_failed",
                                 failure.message);
  }
  return BridgeResponse::success(req.id, nlohmann::json{{"mode", bash_background::mode_name(spawned->mode)},
                                                        {"status", "running"},
                                                        {"task_id", spawned->task_id}});
}

}  // namespace qor::commands::bash
