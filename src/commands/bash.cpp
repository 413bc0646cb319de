#include "commands/bash.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "bash_background/module.h"
#include "bash_permissions/env_names.h"
#include "bash_permissions/scan.h"
#include "bash_rewrite/tool_runner.h"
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
  in.optional("description", p.description);
  in.optional("background", p.background);
  in.optional("pty", p.pty);
  for (auto [key, out] : {std::pair{"pty_rows", &p.pty_rows}, std::pair{"pty_cols", &p.pty_cols}}) {
    const nlohmann::json* v = in.member(key);
    std::uint64_t n = 0;
    if (v && !v->is_null() && in.value(*v, key, n, {0, 0xffff})) *out = static_cast<std::uint16_t>(n);
  }
  in.optional("notify_on_completion", p.notify_on_completion);
  in.optional("compressed", p.compressed);
  if (const nlohmann::json* granted = in.member("permissions_granted")) {
    if (!granted->is_array()) {
      in.wrong_type("permissions_granted", "a sequence", *granted);
    } else {
      for (std::size_t i = 0; i < granted->size(); ++i) {
        std::string text;
        if (!in.value((*granted)[i], fmt::format("permissions_granted[{}]", i), text)) break;
        p.permissions_granted.push_back(std::move(text));
      }
    }
  }
  in.optional("permissions_requested", p.permissions_requested);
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

constexpr std::uint16_t kMaxPtyRows = 60;
constexpr std::uint16_t kMaxPtyCols = 140;
constexpr std::uint16_t kDefaultPtyRows = 24;
constexpr std::uint16_t kDefaultPtyCols = 80;
// The kernel refuses to start a program with one argument this long or longer (MAX_ARG_STRLEN,
// the closing NUL included), and the line is one argument of the shell.
constexpr std::size_t kMaxCommandBytes = 128 * 1024;

// What the task's shell will see of a variable that steers where paths lead: the request's value
// over the bridge's own.
std::optional<std::string> task_variable(const BashParams& p, const char* name) {
  if (auto it = p.env.find(name); it != p.env.end()) return it->second;
  if (const char* own = std::getenv(name)) return std::string(own);
  return std::nullopt;
}

// The directory the line starts in: where the task will run.
std::string scan_start_dir(const BashParams& p, const context::AppContext& ctx) {
  if (p.workdir) return *p.workdir;
  if (ctx.config.project_root) return ctx.config.project_root->string();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

bool granted(const bash_permissions::scan::PermissionRequest& ask, const std::vector<std::string>& grants) {
  auto in_grants = [&](const std::string& text) {
    return std::find(grants.begin(), grants.end(), text) != grants.end();
  };
  return std::any_of(ask.patterns.begin(), ask.patterns.end(), in_grants) ||
         std::any_of(ask.always.begin(), ask.always.end(), in_grants);
}

// The "permission_required" answer when the line asks for anything not granted yet. The scan runs
// before `configure` too, with every path outside: asking later would let those lines run unasked.
std::optional<BridgeResponse> refuse_unpermitted(const protocol::RawRequest& req, const BashParams& p,
                                                 const context::AppContext& ctx) {
  if (!p.permissions_requested && !ctx.config.bash_permissions) return std::nullopt;
  const std::string root = ctx.config.project_root ? ctx.config.project_root->string() : std::string();
  const bash_permissions::scan::TaskEnv env{task_variable(p, "HOME"), task_variable(p, "CDPATH")};
  const auto asks = bash_permissions::scan::scan_command(p.command, root, scan_start_dir(p, ctx), env);
  if (std::all_of(asks.begin(), asks.end(), [&](const auto& ask) { return granted(ask, p.permissions_granted); }))
    return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& ask : asks) {
    list.push_back({{"always", ask.always},
                    {"kind", bash_permissions::scan::kind_name(ask.kind)},
                    {"patterns", ask.patterns}});
  }
  return BridgeResponse::error_with_fields(req.id, "permission_required", "bash command requires permission",
                                           nlohmann::json{{"asks", std::move(list)}});
}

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
  auto tried =
      bash_rewrite::tool_runner::try_rewrite(p.command, req.session_id, ctx.config, ctx.run_in_process);
  if (!tried) return std::nullopt;
  if (auto* handled = std::get_if<bash_rewrite::rules::Handled>(&tried->outcome)) {
    handled->response.id = req.id;
    return std::move(handled->response);
  }
  log::warn("qor::bash_rewrite::tool_runner", "bash rewrite rule {} declined: {}", tried->rule->name,
            std::get<bash_rewrite::rules::Declined>(tried->outcome).reason);
  return std::nullopt;
}

}  // namespace

BridgeResponse handle(const protocol::RawRequest& req, const BashParams& p, context::AppContext& ctx) {
  // Before anything reads the line: no shell could be started with it, and scanning megabytes
  // would hold the bridge meanwhile.
  if (p.command.size() >= kMaxCommandBytes) {
    return BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("bash: command is {} bytes; the system starts no command line of {} bytes or more",
                    p.command.size(), kMaxCommandBytes));
  }
  if (p.description) log::debug("qor::commands::bash", "bash description: {}", *p.description);
  // Checked whether or not a terminal is asked for, so a bad size never waits for the day it is used.
  if (p.pty_rows > kMaxPtyRows)
    return BridgeResponse::error(req.id, "invalid_request", "ptyRows must be an integer between 1 and 60");
  if (p.pty_cols > kMaxPtyCols)
    return BridgeResponse::error(req.id, "invalid_request", "ptyCols must be an integer between 1 and 140");
  // The map iterates in byte order, so the first blocked key is the one named.
  for (const auto& [key, value] : p.env) {
    if (bash_permissions::is_blocked_env_name(key))
      return BridgeResponse::error(req.id, "blocked_env_var", fmt::format("bash env contains blocked variable: {}", key));
  }
  if (auto refused = refuse_unpermitted(req, p, ctx)) return std::move(*refused);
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
  request.pty_rows = p.pty_rows ? p.pty_rows : kDefaultPtyRows;
  request.pty_cols = p.pty_cols ? p.pty_cols : kDefaultPtyCols;
  bash_background::SpawnSettings settings;
  settings.background_enabled = ctx.config.experimental_bash_background;
  settings.max_tasks = ctx.config.max_background_bash_tasks;
  settings.project_root = ctx.config.project_root;
  settings.storage_root = ctx.storage_root();

  auto spawned = ctx.module<bash_background::Module>().registry->spawn(request, settings);
  if (!spawned) {
    const auto& failure = spawned.error();
    if (failure.feature_disabled) return BridgeResponse::error(req.id, "feature_disabled", failure.message);
    return BridgeResponse::error(req.id, failure.limit_exceeded ? "background_task_limit_exceeded" : "execution_failed",
                                 failure.message);
  }
  return BridgeResponse::success(req.id, nlohmann::json{{"mode", bash_background::mode_name(spawned->mode)},
                                                        {"status", "running"},
                                                        {"task_id", spawned->task_id}});
}

}  // namespace qor::commands::bash
