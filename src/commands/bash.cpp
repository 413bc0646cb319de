#include "commands/bash.h"

#include "bash_background/module.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash {

using protocol::BridgeResponse;

tl::expected<BashParams, BridgeResponse> read_bash_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "bash", params::Wording::Required);
  BashParams p;
  in.required("command", p.command);
  in.optional("workdir", p.workdir);
  if (const nlohmann::json* env = in.member("env"); env && !env->is_null()) {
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
  if (in.has("timeout")) {
    std::uint64_t timeout = 0;
    in.optional("timeout", timeout);
    p.timeout = timeout;
  }
  in.optional("background", p.background);
  in.optional("pty", p.pty);
  in.optional("notify_on_completion", p.notify_on_completion);
  in.optional("compressed", p.compressed);
  std::uint64_t rows = 0, cols = 0;
  in.optional("pty_rows", rows, {0, 0xffff});
  in.optional("pty_cols", cols, {0, 0xffff});
  if (rows) p.pty_rows = static_cast<std::uint16_t>(rows);
  if (cols) p.pty_cols = static_cast<std::uint16_t>(cols);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashParams& p, context::AppContext& ctx) {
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
