#include "commands/state.h"

#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "commands/params.h"
#include "compress/trust_list.h"
#include "context/context.h"
#include "db/state_db.h"
#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::commands::state {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

constexpr std::string_view kTarget = "qor::commands::state";
constexpr std::string_view kTrustKey = "trusted_filter_projects";

constexpr std::string_view kSelectHarness = "SELECT value FROM harness_state WHERE harness = ?1 AND key = ?2";
constexpr std::string_view kUpsertHarness =
    "INSERT INTO harness_state (harness, key, value, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(harness, key) DO UPDATE SET\n"
    "            value = excluded.value,\n"
    "            updated_at = excluded.updated_at";
constexpr std::string_view kSelectHost = "SELECT value FROM host_state WHERE key = ?1";
constexpr std::string_view kUpsertHost =
    "INSERT INTO host_state (key, value, updated_at)\n"
    "         VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(key) DO UPDATE SET\n"
    "            value = excluded.value,\n"
    "            updated_at = excluded.updated_at";

std::string not_configured_message(std::string_view command) {
  return fmt::format("{}: configure must be called before harness-scoped state is available", command);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = fs_atomic::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

BridgeResponse value_response(const RawRequest& req, const std::optional<std::string>& value) {
  return BridgeResponse::success(req.id, nlohmann::json{{"value", value ? nlohmann::json(*value) : nlohmann::json()}});
}

BridgeResponse ok_response(const RawRequest& req) { return BridgeResponse::success(req.id, nlohmann::json{{"ok", true}}); }

// One scope of state: how rows are selected and written, and where the fallback file lies.
struct Scope {
  std::string_view get_command;
  std::string_view set_command;
  std::string_view select_sql;
  std::string_view upsert_sql;
  std::optional<std::string> harness;  // bound first in harness scope
};

// Reads the row; nullopt in the outer optional means "no row"; an error response otherwise.
tl::expected<std::optional<std::string>, BridgeResponse> select_value(const RawRequest& req, db::StateDb& db,
                                                                      const Scope& scope, const std::string& key) {
  auto guard = db.lock();
  if (!guard) {
    return tl::unexpected(BridgeResponse::error(
        req.id, "db_error", fmt::format("{} failed to lock database: {}", scope.get_command, guard.error())));
  }
  auto failed = [&](const db::SqliteError& e) {
    return BridgeResponse::error(req.id, "db_error", fmt::format("{} failed: {}", scope.get_command, e.message));
  };
  auto st = guard->conn().prepare(scope.select_sql);
  if (!st) return tl::unexpected(failed(st.error()));
  int index = 1;
  if (scope.harness) {
    if (auto b = st->bind(index++, std::string_view(*scope.harness)); !b) return tl::unexpected(failed(b.error()));
  }
  if (auto b = st->bind(index, std::string_view(key)); !b) return tl::unexpected(failed(b.error()));
  auto row = st->step();
  if (!row) return tl::unexpected(failed(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = st->text(0);
  if (!value) return tl::unexpected(failed(value.error()));
  // The column is NOT NULL; a NULL can only come from a foreign writer and reads as nothing stored.
  return *value;
}

BridgeResponse get_state(const RawRequest& req, context::AppContext& ctx, const Scope& scope, const StateParams& params,
                         const std::function<std::optional<std::filesystem::path>()>& fallback) {
  if (auto db = ctx.state_db()) {
    auto found = select_value(req, *db, scope, params.key);
    if (!found) return found.error();
    if (*found) return value_response(req, *found);
  }
  const auto path = fallback();
  if (!path) return value_response(req, std::nullopt);
  return value_response(req, read_text_file(*path));
}

BridgeResponse set_state(const RawRequest& req, context::AppContext& ctx, const Scope& scope, const StateParams& params,
                         const std::function<std::optional<std::filesystem::path>()>& fallback) {
  const std::string& value = *params.value;
  if (auto db = ctx.state_db()) {
    {
      auto guard = db->lock();
      if (!guard) {
        return BridgeResponse::error(req.id, "db_error",
                                     fmt::format("{} failed to lock database: {}", scope.set_command, guard.error()));
      }
      const auto now = static_cast<std::int64_t>(wall_clock::unix_millis());
      std::vector<db::Param> binds;
      if (scope.harness) binds.emplace_back(std::string_view(*scope.harness));
      binds.emplace_back(std::string_view(params.key));
      binds.emplace_back(std::string_view(value));
      binds.emplace_back(now);
      if (auto done = guard->conn().execute(scope.upsert_sql, binds); !done) {
        return BridgeResponse::error(req.id, "db_error",
                                     fmt::format("{} failed: {}", scope.set_command, done.error().message));
      }
    }
    if (const auto path = fallback()) {
      if (auto written = write_file_atomic(*path, value); !written) {
        log::warn(kTarget, "{} legacy write failed for {}: {}", scope.set_command, path->string(),
                  written.error().message());
      }
    }
    return ok_response(req);
  }
  const auto path = fallback();
  if (!path) {
    return BridgeResponse::error(
        req.id, "db_unavailable",
        fmt::format("{}: database unavailable and no JSON fallback is defined for key '{}'", scope.set_command,
                    params.key));
  }
  if (auto written = write_file_atomic(*path, value); !written) {
    return BridgeResponse::error(req.id, "state_persistence_error",
                                 fmt::format("{} JSON fallback write failed for {}: {}", scope.set_command,
                                             path->string(), written.error().message()));
  }
  return ok_response(req);
}

Scope harness_scope(config::Harness harness) {
  return {"db_get_state", "db_set_state", kSelectHarness, kUpsertHarness, std::string(config::harness_name(harness))};
}

Scope host_scope() { return {"db_get_host_state", "db_set_host_state", kSelectHost, kUpsertHost, std::nullopt}; }

// The trust list is read by the output filters as a list of project roots.
bool is_array_of_strings(std::string_view text) {
  nlohmann::json value;
  json_reader::Fault fault;
  if (!json_reader::parse_document(text, value, fault) || !value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

tl::expected<StateParams, BridgeResponse> parse_state_params(const RawRequest& req, std::string_view command) {
  // The parameters may come wrapped in a "params" object.
  const nlohmann::json* source = &req.params;
  if (source->is_object()) {
    if (auto it = source->find("params"); it != source->end()) source = &*it;
  }
  params::Reader in(*source, std::string(command), params::Wording::Decoder);
  StateParams p;
  in.expect_object("StateParams");
  in.required("key", p.key);
  in.optional("value", p.value);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

std::filesystem::path resolve_legacy_harness_file(const std::filesystem::path& harness_dir,
                                                  const context::AppContext& ctx, std::string_view file_name) {
  auto new_path = harness_dir / file_name;
  std::error_code ec;
  if (std::filesystem::exists(new_path, ec)) return new_path;
  const auto legacy = ctx.storage_root() / file_name;
  if (!std::filesystem::exists(legacy, ec)) return new_path;
  fs_atomic::create_private_dirs(harness_dir, ec);
  if (ec) return new_path;
  std::filesystem::rename(legacy, new_path, ec);
  return new_path;
}

std::optional<std::filesystem::path> harness_fallback_path(const context::AppContext& ctx, config::Harness harness,
                                                           std::string_view key) {
  const auto harness_dir = storage::harness_dir(ctx.storage_root(), harness);
  if (key == "warned_tools") return harness_dir / "warned_tools.json";
  if (key == "last_update_check") return resolve_legacy_harness_file(harness_dir, ctx, "last-update-check.json");
  if (key == "last_announced_version") return resolve_legacy_harness_file(harness_dir, ctx, "last_announced_version");
  return std::nullopt;
}

std::optional<std::filesystem::path> host_fallback_path(const context::AppContext& ctx, std::string_view key) {
  if (key == kTrustKey) return compress::trust_list::file_path(ctx.storage_root());
  return std::nullopt;
}

tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs_atomic::create_private_dirs(dir, ec);
    if (ec) return tl::unexpected(ec);
  }
  const auto tmp = dir / fmt::format("{}.tmp.{}.{}", fs_atomic::file_name_lossy(path, "state"), ::getpid(),
                                     wall_clock::unix_millis());
  return fs_atomic::replace_file(path, bytes, tmp);
}

BridgeResponse handle_db_get_state(const RawRequest& req, context::AppContext& ctx) {
  auto params = parse_state_params(req, "db_get_state");
  if (!params) return params.error();
  if (!ctx.project.harness) return BridgeResponse::error(req.id, "not_configured", not_configured_message("db_get_state"));
  const auto harness = *ctx.project.harness;
  return get_state(req, ctx, harness_scope(harness), *params,
                   [&] { return harness_fallback_path(ctx, harness, params->key); });
}

BridgeResponse handle_db_set_state(const RawRequest& req, context::AppContext& ctx) {
  auto params = parse_state_params(req, "db_set_state");
  if (!params) return params.error();
  if (!params->value) return params::missing(req.id, "db_set_state", {"value"});
  if (!ctx.project.harness) return BridgeResponse::error(req.id, "not_configured", not_configured_message("db_set_state"));
  const auto harness = *ctx.project.harness;
  return set_state(req, ctx, harness_scope(harness), *params,
                   [&] { return harness_fallback_path(ctx, harness, params->key); });
}

BridgeResponse handle_db_get_host_state(const RawRequest& req, context::AppContext& ctx) {
  auto params = parse_state_params(req, "db_get_host_state");
  if (!params) return params.error();
  return get_state(req, ctx, host_scope(), *params, [&] { return host_fallback_path(ctx, params->key); });
}

BridgeResponse handle_db_set_host_state(const RawRequest& req, context::AppContext& ctx) {
  auto params = parse_state_params(req, "db_set_host_state");
  if (!params) return params.error();
  if (!params->value) return params::missing(req.id, "db_set_host_state", {"value"});
  // The trust list decides which projects may run their own output filters: it is written under
  // its lock, like every other writer of it, and only in the form its readers understand.
  std::optional<fs_lock::FsLock> trust_lock;
  if (params->key == kTrustKey) {
    if (!is_array_of_strings(*params->value)) {
      return BridgeResponse::error(
          req.id, "invalid_request",
          "db_set_host_state: value of 'trusted_filter_projects' must be a JSON array of strings");
    }
    const auto root = ctx.storage_root();
    auto held = compress::trust_list::lock(root);
    if (!held) {
      return BridgeResponse::error(req.id, "state_persistence_error",
                                   fmt::format("db_set_host_state: acquire trust lock {}: {}",
                                               compress::trust_list::lock_path(root).string(), held.error().message()));
    }
    trust_lock.emplace(std::move(*held));
  }
  return set_state(req, ctx, host_scope(), *params, [&] { return host_fallback_path(ctx, params->key); });
}

}  // namespace qor::commands::state
