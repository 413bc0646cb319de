#include "commands/lsp_diagnostics.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "ignore/walk.h"
#include "inspect/diagnostics_category.h"
#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"
#include "lsp/pull.h"
#include "support/log.h"
#include "support/text.h"
#include "lsp/module.h"

namespace qor::commands::lsp_diagnostics {

namespace fs = std::filesystem;
using lsp::diagnostics::StoredDiagnostic;
using lsp::diagnostics::StoredSeverity;
using lsp::manager::ServerKey;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "lsp_diagnostics";
constexpr std::string_view kTarget = "qor::commands::lsp_diagnostics";
constexpr std::uint32_t kWorkspacePullTimeoutSecs = 10;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The severity a request keeps; nothing keeps every one.
using SeverityFilter = std::optional<StoredSeverity>;

bool keeps(const SeverityFilter& f, StoredSeverity s) { return !f || *f == s; }

std::optional<SeverityFilter> parse_severity(const std::string& s) {
  if (s == "all") return SeverityFilter{};
  for (auto sev : {StoredSeverity::Error, StoredSeverity::Warning, StoredSeverity::Information, StoredSeverity::Hint})
    if (s == lsp::diagnostics::severity_name(sev)) return SeverityFilter{sev};
  return std::nullopt;
}

std::vector<StoredDiagnostic> copy_kept(const std::vector<const StoredDiagnostic*>& from, const SeverityFilter& f) {
  std::vector<StoredDiagnostic> out;
  for (const auto* d : from)
    if (keeps(f, d->severity)) out.push_back(*d);
  return out;
}

// --- Single-file mode ---

bool needs_push(const lsp::manager::PullOutcome& o) {
  if (std::holds_alternative<lsp::manager::PullNoSupport>(o)) return true;
  if (auto* f = std::get_if<lsp::manager::PullFailed>(&o))
    return f->text == lsp::manager::kNoCacheForUnchanged || f->text.starts_with("pull_rejected_push_fallback:");
  return false;
}

std::string pull_status(const lsp::manager::PullOutcome& o) {
  using namespace lsp::manager;
  if (std::holds_alternative<PullFull>(o)) return "pull_ok";
  if (std::holds_alternative<PullUnchanged>(o)) return "pull_unchanged";
  if (std::holds_alternative<PullPartial>(o)) return "pull_partial_skipped";
  if (std::holds_alternative<PullNoSupport>(o)) return "push_only";
  const auto& text = std::get<PullFailed>(o).text;
  if (text == kNoCacheForUnchanged) return "pull_no_cache_for_unchanged";
  if (text.starts_with("pull_rejected_push_fallback:")) return "pull_rejected_push_fallback";
  return "pull_failed: " + text;
}

BridgeResponse file_diagnostics(const protocol::RawRequest& req, context::AppContext& ctx, const std::string& file,
                                const SeverityFilter& filter, std::uint64_t wait_ms) {
  auto validated = ctx.validate_path(req.id, file);
  if (!validated) return std::move(validated.error());
  const fs::path path = lsp::position::canonicalize_or_keep(*validated);
  auto& manager = *ctx.module<lsp::Module>().manager;

  auto clients = lsp::manager::ensure_clients_for_file(manager, path, ctx.config);
  std::vector<ServerUsage> usage;
  for (const auto& r : clients.records)
    usage.push_back({r.server_id, lsp::manager::describe_start_status(r.status), false});
  if (clients.records.empty()) {
    return BridgeResponse::success(req.id, json{{"diagnostics", json::array()},
                                                {"total", 0},
                                                {"files_with_errors", 0},
                                                {"complete", true},
                                                {"lsp_servers_used", json::array()},
                                                {"note", fmt::format("no LSP server is registered for '{}'", file)}});
  }
  if (clients.server_keys.empty()) return BridgeResponse::success(req.id, build_result({}, usage, false, {}, false, {}));

  std::vector<lsp::manager::ServerPullResult> outcomes;
  if (auto pulled = lsp::manager::pull_file_diagnostics(manager, path, ctx.config)) {
    outcomes = std::move(*pulled);
  } else {
    log::warn(kTarget, "[lsp_diagnostics] pull_file_diagnostics failed: {}", pulled.error().message());
  }
  std::map<std::string, const lsp::manager::PullOutcome*> by_id;
  for (const auto& o : outcomes) by_id[o.server.kind.id()] = &o.outcome;
  for (auto& u : usage) {
    if (u.status != "ok") continue;
    if (auto it = by_id.find(u.server_id); it != by_id.end()) u.status = pull_status(*it->second);
  }

  std::set<ServerKey> fresh;
  if (wait_ms > 0) {
    const bool wait = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return needs_push(o.outcome); });
    if (wait) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      while (true) {
        (void)lsp::manager::drain_events(manager);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
      }
    }
    for (const auto& key : clients.server_keys)
      if (lsp::manager::has_current_diagnostics(manager, path, key, std::nullopt)) fresh.insert(key);
  }

  std::set<ServerKey> reporting = fresh;
  for (const auto& o : outcomes)
    if (std::holds_alternative<lsp::manager::PullFull>(o.outcome) ||
        std::holds_alternative<lsp::manager::PullUnchanged>(o.outcome))
      reporting.insert(o.server);

  std::vector<StoredDiagnostic> found;
  if (!reporting.empty()) {
    for (const auto& [key, entry] : manager.diagnostics.entries_for_file(path)) {
      if (!reporting.count(key->first)) continue;
      for (const auto& d : entry->diagnostics)
        if (keeps(filter, d.severity)) found.push_back(d);
    }
  }

  bool complete = true;
  std::vector<std::string> pending;
  for (const auto& u : usage) {
    if (u.status == "pull_ok" || u.status == "pull_unchanged") continue;
    if (u.status == "push_only" || u.status == "pull_rejected_push_fallback" ||
        u.status == "pull_no_cache_for_unchanged") {
      const bool is_fresh = std::any_of(fresh.begin(), fresh.end(), [&](const ServerKey& k) {
        return k.kind.id() == u.server_id;
      });
      if (!is_fresh) {
        pending.push_back(u.server_id);
        complete = false;
      }
      continue;
    }
    complete = false;
  }
  return BridgeResponse::success(req.id, build_result(std::move(found), usage, complete, {}, false, pending));
}

// --- Directory mode ---

// One running server asked for its workspace diagnostics; the report's full items are stored.
ServerUsage workspace_pull(lsp::manager::LspManager& manager, const ServerKey& key, bool& pulls_ok) {
  ServerUsage u{key.kind.id(), "", true};
  auto c = manager.clients.find(key);
  if (c == manager.clients.end() || !c->second->pull_diagnostics || !c->second->pull_diagnostics->workspace_pull) {
    u.status = "workspace_pull_unsupported";
    return u;
  }
  json params{{"previousResultIds", json::array()}};
  if (c->second->pull_diagnostics->identifier) params["identifier"] = *c->second->pull_diagnostics->identifier;
  auto result = c->second->send_request("workspace/diagnostic", std::move(params), kWorkspacePullTimeoutSecs);
  const json* items = nullptr;
  if (result) {
    if (result->is_object())
      if (auto it = result->find("items"); it != result->end() && it->is_array()) items = &*it;
    if (!items)
      result = tl::unexpected(
          lsp::LspError::json("data did not match any variant of untagged enum WorkspaceDiagnosticReportResult"));
  }
  if (!result) {
    pulls_ok = false;
    if (result.error().kind() == lsp::LspError::Kind::Timeout) {
      u.status = "workspace_pull_timed_out";
      return u;
    }
    std::string why = result.error().message();
    if (auto reaped = lsp::manager::reap_exited_server(manager, key, result.error()))
      why = lsp::manager::describe_start_status(*reaped);
    log::warn(kTarget, "[lsp_diagnostics] workspace pull failed for {}: {}", key.debug(), why);
    u.status = "request_failed";
    return u;
  }
  for (const auto& item : *items) {
    if (!item.is_object() || item.value("kind", "") != "full") continue;
    auto uri = item.find("uri");
    auto diags = item.find("items");
    if (uri == item.end() || !uri->is_string() || diags == item.end()) continue;
    auto path = lsp::position::uri_to_path(uri->get<std::string>());
    if (!path) continue;
    auto converted = lsp::diagnostics::convert_lsp_diagnostics(*path, *diags);
    if (!converted) continue;
    std::optional<std::string> result_id;
    lsp::diagnostics::optional_text_member(item, "resultId", result_id);
    manager.diagnostics.publish(key, *path, std::move(*converted), std::move(result_id), std::nullopt);
  }
  u.status = "workspace_pull_ok";
  return u;
}

BridgeResponse directory_diagnostics(const protocol::RawRequest& req, context::AppContext& ctx,
                                     const std::string& directory, const SeverityFilter& filter) {
  auto validated = ctx.validate_path(req.id, directory);
  if (!validated) return std::move(validated.error());
  const fs::path dir = lsp::position::canonicalize_or_keep(*validated);
  auto& manager = *ctx.module<lsp::Module>().manager;

  std::vector<ServerKey> keys;
  for (const auto& [key, client] : manager.clients) keys.push_back(key);
  bool pulls_ok = true;
  std::vector<ServerUsage> usage;
  for (const auto& key : keys) usage.push_back(workspace_pull(manager, key, pulls_ok));

  auto found = copy_kept(manager.diagnostics.diagnostics_under_dir(dir), filter);

  ignore::WalkOptions options;
  options.rules.custom_names = {".qorignore"};
  options.filter = [](const ignore::Entry& e) {
    return e.depth == 0 || inspect::diagnostics_category::walk_filter(e.file_name());
  };
  std::vector<fs::path> candidates;
  bool truncated = false;
  ignore::Walker(dir, options).run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    fs::path p(e.path);
    if (lsp::manager::servers_for_file(p, ctx.config).empty()) return true;
    if (candidates.size() == kMaxDirectoryFiles) {
      truncated = true;
      return false;
    }
    candidates.push_back(std::move(p));
    return true;
  });

  std::vector<std::string> unchecked;
  for (const auto& file : candidates) {
    for (const auto& def : lsp::manager::servers_for_file(file, ctx.config)) {
      auto root = lsp::manager::workspace_root_for(def, file, ctx.config);
      if (!root || !manager.diagnostics.has_entry(ServerKey{def.kind, *root}, file)) {
        unchecked.push_back(text::to_utf8_lossy(file.string()));
        break;
      }
    }
  }
  const bool complete = pulls_ok && !truncated && unchecked.empty();
  return BridgeResponse::success(req.id, build_result(std::move(found), usage, complete, unchecked, truncated, {}));
}

BridgeResponse stored_diagnostics(const protocol::RawRequest& req, context::AppContext& ctx,
                                  const SeverityFilter& filter) {
  auto found = copy_kept(ctx.module<lsp::Module>().manager->diagnostics.all_diagnostics(), filter);
  return BridgeResponse::success(req.id, build_result(std::move(found), {}, true, {}, false, {}));
}

}  // namespace

json server_usage_json(const std::vector<ServerUsage>& servers) {
  json out = json::array();
  for (const auto& s : servers)
    out.push_back(json{{"server_id", s.server_id}, {"status", s.status}, {"scope", s.workspace ? "workspace" : "file"}});
  return out;
}

json build_result(std::vector<StoredDiagnostic> diagnostics, const std::vector<ServerUsage>& servers, bool complete,
                  const std::vector<std::string>& unchecked_files, bool walk_truncated,
                  const std::vector<std::string>& pending_servers) {
  lsp::diagnostics::sort_for_report(diagnostics);
  std::set<std::string> error_files;
  json list = json::array();
  for (const auto& d : diagnostics) {
    if (d.severity == StoredSeverity::Error) error_files.insert(d.file.string());
    list.push_back(lsp::diagnostics::diagnostic_report_json(d));
  }
  json out{{"total", list.size()},
           {"diagnostics", std::move(list)},
           {"files_with_errors", error_files.size()},
           {"complete", complete},
           {"lsp_servers_used", server_usage_json(servers)}};
  if (!unchecked_files.empty()) out["unchecked_files"] = unchecked_files;
  if (walk_truncated) out["walk_truncated"] = true;
  if (!pending_servers.empty()) out["pending_servers"] = pending_servers;
  return out;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Decoder);
  std::optional<std::string> file, directory, severity;
  std::uint64_t wait_ms = 0;
  in.optional("file", file);
  in.optional("directory", directory);
  in.optional("severity", severity);
  if (const json* w = in.member("wait_ms"); w && !w->is_null()) in.optional("wait_ms", wait_ms);
  if (!in) return in.error(req.id);
  if (file && directory)
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("{}: provide either 'file' or 'directory', not both", kCommand));
  if (wait_ms > kMaxWaitMs)
    return BridgeResponse::error(req.id, "invalid_request", fmt::format("{}: wait_ms must be <= {}", kCommand, kMaxWaitMs));
  auto filter = parse_severity(severity.value_or("all"));
  if (!filter)
    return BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("{}: invalid severity '{}' (expected error, warning, information, hint, or all)", kCommand,
                    *severity));
  if (file) return file_diagnostics(req, ctx, *file, *filter, wait_ms);
  if (directory) return directory_diagnostics(req, ctx, *directory, *filter);
  return stored_diagnostics(req, ctx, *filter);
}

}  // namespace qor::commands::lsp_diagnostics
