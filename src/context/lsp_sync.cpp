/*
 * Passes the file changes of a command on to the language servers and brings diagnostics back.
 * post_edit_lsp_step drives it: the request's other written files are reported first, as plain
 * paths or as event objects, and then the edited file is synced, with a wait for diagnostics only
 * on request. Both forms end in notify_watched_files_changed, which turns the changes into the
 * manager's own events. The state used is the context's: its configuration and its server manager,
 * which may be null. Errors returned by the manager become warnings in the log, and the caller
 * carries on.
 */
#include "context/lsp_sync.h"

#include <algorithm>

#include "context/context.h"
#include "lsp/document_sync.h"
#include "lsp/post_edit.h"
#include "lsp/watched_files.h"
#include "support/log.h"

namespace qor::context {

namespace {

constexpr std::chrono::milliseconds kDefaultDiagnosticsWait{3000};
// Caps the wait a request may name: 60000 is cut to 10000.
constexpr std::chrono::milliseconds kMaxDiagnosticsWait{10000};

constexpr std::string_view kTarget = "qor::context";

// The pointer is tested before the client list, so a caller may dereference ctx.lsp_manager once
// this returns true. A manager without clients counts as not running.
bool servers_running(const AppContext& ctx) { return ctx.lsp_manager && !ctx.lsp_manager->clients.empty(); }

void log_sync_failures(const std::filesystem::path& path,
                       const std::vector<std::pair<lsp::manager::ServerKey, lsp::LspError>>& failures) {
  for (const auto& [key, error] : failures)
    log::warn(kTarget, "sync error for {}: {}", path.string(), error.message());
}

std::vector<std::string> server_ids(const std::vector<lsp::manager::ServerKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.kind.id());
  return out;
}

// Fills the response type by position, so the values must keep the declared order of its fields;
// two neighbours of the same type, swapped, would still compile.
write_pipeline::Diagnostic response_diagnostic(const lsp::diagnostics::StoredDiagnostic& d) {
  return {d.file.string(), d.line,      d.column, d.end_line, d.end_column, lsp::diagnostics::severity_name(d.severity),
          d.message,       d.code,      d.source};
}

// The change type travels as a plain number from here on, and notify_watched_files_changed casts
// it back to the manager's enum.
std::vector<WatchedFileChange> to_changes(const std::vector<lsp::manager::WatchedFileEvent>& events) {
  std::vector<WatchedFileChange> out;
  for (const auto& e : events) out.push_back({e.path, static_cast<std::uint32_t>(e.change_type)});
  return out;
}

std::chrono::milliseconds diagnostics_wait(const nlohmann::json& params) {
  auto it = params.find("wait_ms");
  if (it == params.end()) return kDefaultDiagnosticsWait;
  // A negative, fractional or non-numeric wait counts as absent.
  if (!it->is_number_unsigned()) return kDefaultDiagnosticsWait;
  // Capping before the conversion keeps a huge unsigned value from overflowing the signed
  // millisecond count. 25000 becomes 10000, 500 stays 500, and 0 is kept as 0 rather than replaced
  // by the default.
  const std::uint64_t ms = std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxDiagnosticsWait.count());
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Tests only for a manager, not for running clients, because this sync may be what starts the
// file's servers. A failure of the whole call gives one warning; otherwise each server that failed
// gets its own.
void lsp_notify_file_changed(AppContext& ctx, const std::filesystem::path& path, std::string_view text) {
  if (!ctx.lsp_manager) return;
  auto synced = lsp::manager::notify_file_changed(*ctx.lsp_manager, path, std::string(text), ctx.config);
  if (!synced) {
    log::warn(kTarget, "sync error for {}: {}", path.string(), synced.error().message());
    return;
  }
  log_sync_failures(path, synced->failures);
}

// An extension that two servers share appears twice in the result.
std::vector<std::string> custom_server_extensions(const AppContext& ctx) {
  std::vector<std::string> out;
  for (const auto& server : ctx.config.lsp_servers) out.insert(out.end(), server.extensions.begin(), server.extensions.end());
  return out;
}

// Entries that are not strings are skipped, so an array holding only objects gives nothing, and
// post_edit_lsp_step then tries it as events.
std::optional<std::vector<std::string>> multi_file_write_paths(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("multi_file_write_paths");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *it) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<WatchedFileChange>> multi_file_write_events(const nlohmann::json& params,
                                                                      const std::vector<std::string>& extensions,
                                                                      const std::optional<std::filesystem::path>& root) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("multi_file_write_paths");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  auto changes = to_changes(lsp::manager::watched_file_events(*it, extensions, root));
  // An empty list is folded into "nothing", so the caller need only test whether there is a value.
  if (changes.empty()) return std::nullopt;
  return changes;
}

void notify_written_files(AppContext& ctx, const std::vector<std::string>& paths) {
  // Checked before the paths are collected, to spare that work when no server would hear the
  // result.
  if (!servers_running(ctx)) return;
  std::vector<std::filesystem::path> written(paths.begin(), paths.end());
  notify_watched_files_changed(
      ctx, to_changes(lsp::manager::collect_watched_config_paths(written, custom_server_extensions(ctx), ctx.project_root())));
}

void notify_watched_file_change(AppContext& ctx, const std::filesystem::path& path, std::uint32_t change_type) {
  if (!servers_running(ctx)) return;
  // The path is filtered here because notify_watched_files_changed looks only at whether there are
  // changes, not at which files they name.
  if (!lsp::manager::accepts_watched_path(path, custom_server_extensions(ctx), ctx.project_root())) return;
  notify_watched_files_changed(ctx, {{path, change_type}});
}

void notify_watched_files_changed(AppContext& ctx, const std::vector<WatchedFileChange>& changes) {
  if (changes.empty() || !servers_running(ctx)) return;
  std::vector<lsp::manager::WatchedFileEvent> events;
  // The cast does not check the number, so change_type has to be one of the header's kFile
  // constants.
  for (const auto& c : changes) events.push_back({c.path, static_cast<lsp::manager::FileChangeType>(c.change_type)});
  lsp::manager::send_watched_file_changes(*ctx.lsp_manager, events);
}

// The result is also empty when there is no manager or the sync as a whole failed. When only some
// servers fail to sync, their errors are logged and the diagnostics that did arrive are still
// returned.
write_pipeline::PostEditDiagnostics collect_post_edit_diagnostics(AppContext& ctx, const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  std::chrono::milliseconds wait) {
  if (!ctx.lsp_manager) return {};
  auto waited =
      lsp::manager::wait_for_post_edit_diagnostics(*ctx.lsp_manager, path, std::string(text), ctx.config, wait);
  if (!waited) {
    log::warn(kTarget, "sync error for {}: {}", path.string(), waited.error().message());
    return {};
  }
  log_sync_failures(path, waited->sync_failures);
  write_pipeline::PostEditDiagnostics out;
  for (const auto& d : waited->diagnostics) out.diagnostics.push_back(response_diagnostic(d));
  out.pending_servers = server_ids(waited->pending_servers);
  out.exited_servers = server_ids(waited->exited_servers);
  return out;
}

std::optional<write_pipeline::PostEditDiagnostics> post_edit_lsp_step(AppContext& ctx,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      const nlohmann::json& params) {
  const auto extensions = custom_server_extensions(ctx);
  // One string entry is enough to choose the plain form, and objects beside it are then not read.
  // The event form is tried only when the array holds no string.
  if (auto paths = multi_file_write_paths(params)) {
    notify_written_files(ctx, *paths);
  } else if (auto events = multi_file_write_events(params, extensions, ctx.project_root())) {
    notify_watched_files_changed(ctx, *events);
  }
  if (params.is_object()) {
    auto it = params.find("diagnostics");
    // Only the JSON value true asks for the wait; the string "true" or the number 1 falls through
    // to the plain sync.
    if (it != params.end() && it->is_boolean() && it->get<bool>()) {
      return collect_post_edit_diagnostics(ctx, path, text, diagnostics_wait(params));
    }
  }
  // Reached only when no diagnostics were asked for, since collect_post_edit_diagnostics does its
  // own sync of the same text.
  lsp_notify_file_changed(ctx, path, text);
  return std::nullopt;
}

}  // namespace qor::context
