/*
 * Turns notices about edits into calls on the server manager and turns their failures into
 * warnings, so a caller gets an empty result or nothing where a sync failed. ServerEditNotices
 * only forwards to the free functions with its manager, configuration and root. An edit goes
 * through post_edit_lsp_step, which first reports the other written files and then syncs the
 * edited one, with or without the wait. Watched-file reports all end in
 * notify_watched_files_changed, after their paths were filtered by extension and root.
 */
#include "lsp/edit_sync.h"

#include "lsp/document_sync.h"
#include "lsp/post_edit.h"
#include "lsp/watched_files.h"
#include "support/log.h"

namespace qor::lsp::edit_sync {

namespace {

// The target these lines were always logged under, so that log filters keep matching them.
constexpr std::string_view kTarget = "qor::context";

// A null manager and one without clients count alike, as nobody could hear a watched-file notice.
// The sync functions test only for null, because a sync may start the file's servers itself.
bool servers_running(const manager::LspManager* servers) { return servers && !servers->clients.empty(); }

void log_sync_failures(const std::filesystem::path& path,
                       const std::vector<std::pair<manager::ServerKey, LspError>>& failures) {
  for (const auto& [key, error] : failures)
    log::warn(kTarget, "sync error for {}: {}", path.string(), error.message());
}

std::vector<std::string> server_ids(const std::vector<manager::ServerKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.kind.id());
  return out;
}

Diagnostic response_diagnostic(const diagnostics::StoredDiagnostic& d) {
  return {d.file.string(), d.line,      d.column, d.end_line, d.end_column, diagnostics::severity_name(d.severity),
          d.message,       d.code,      d.source};
}

std::vector<WatchedFileChange> to_changes(const std::vector<manager::WatchedFileEvent>& events) {
  std::vector<WatchedFileChange> out;
  // The change type travels as a plain number from here until notify_watched_files_changed casts
  // it back, so kFileCreated, kFileChanged and kFileDeleted must keep the values of the manager's
  // enum.
  for (const auto& e : events) out.push_back({e.path, static_cast<std::uint32_t>(e.change_type)});
  return out;
}

}  // namespace

void lsp_notify_file_changed(manager::LspManager* servers, const config::Config& config,
                             const std::filesystem::path& path, std::string_view text) {
  if (!servers) return;
  auto synced = manager::notify_file_changed(*servers, path, std::string(text), config);
  // Failure comes at two levels: an error here means the path itself could not be used and no
  // server was told, while servers that refused one by one are listed in a successful result.
  if (!synced) {
    log::warn(kTarget, "sync error for {}: {}", path.string(), synced.error().message());
    return;
  }
  log_sync_failures(path, synced->failures);
}

std::vector<std::string> custom_server_extensions(const config::Config& config) {
  std::vector<std::string> out;
  // Built anew on each call, so a configuration replaced in place counts from the next notice on.
  // An extension that two servers name appears twice.
  for (const auto& server : config.lsp_servers) out.insert(out.end(), server.extensions.begin(), server.extensions.end());
  return out;
}

std::optional<std::vector<WatchedFileChange>> multi_file_write_events(const nlohmann::json& records,
                                                                      const std::vector<std::string>& extensions,
                                                                      const std::optional<std::filesystem::path>& root) {
  if (!records.is_array()) return std::nullopt;
  auto changes = to_changes(manager::watched_file_events(records, extensions, root));
  // An empty list becomes nothing, so a caller that gets a value has at least one change to send.
  if (changes.empty()) return std::nullopt;
  return changes;
}

void notify_written_files(manager::LspManager* servers, const config::Config& config,
                          const std::optional<std::filesystem::path>& root, const std::vector<std::string>& paths) {
  if (!servers_running(servers)) return;
  std::vector<std::filesystem::path> written(paths.begin(), paths.end());
  notify_watched_files_changed(
      servers, to_changes(manager::collect_watched_config_paths(written, custom_server_extensions(config), root)));
}

void notify_watched_file_change(manager::LspManager* servers, const config::Config& config,
                                const std::optional<std::filesystem::path>& root, const std::filesystem::path& path,
                                std::uint32_t change_type) {
  if (!servers_running(servers)) return;
  // notify_watched_files_changed applies no extension or root filter of its own, so an unwatched
  // path has to be stopped here.
  if (!manager::accepts_watched_path(path, custom_server_extensions(config), root)) return;
  notify_watched_files_changed(servers, {{path, change_type}});
}

void notify_watched_files_changed(manager::LspManager* servers, const std::vector<WatchedFileChange>& changes) {
  // Tested again although two callers did so already, because post_edit_lsp_step comes here
  // directly with its change records.
  if (changes.empty() || !servers_running(servers)) return;
  std::vector<manager::WatchedFileEvent> events;
  for (const auto& c : changes) events.push_back({c.path, static_cast<manager::FileChangeType>(c.change_type)});
  manager::send_watched_file_changes(*servers, events);
}

PostEditDiagnostics collect_post_edit_diagnostics(manager::LspManager* servers, const config::Config& config,
                                                  const std::filesystem::path& path, std::string_view text,
                                                  std::chrono::milliseconds wait) {
  // Without a manager the result is empty, which looks the same as servers that had nothing to
  // report.
  if (!servers) return {};
  auto waited = manager::wait_for_post_edit_diagnostics(*servers, path, std::string(text), config, wait);
  if (!waited) {
    log::warn(kTarget, "sync error for {}: {}", path.string(), waited.error().message());
    return {};
  }
  log_sync_failures(path, waited->sync_failures);
  PostEditDiagnostics out;
  for (const auto& d : waited->diagnostics) out.diagnostics.push_back(response_diagnostic(d));
  out.pending_servers = server_ids(waited->pending_servers);
  out.exited_servers = server_ids(waited->exited_servers);
  return out;
}

std::optional<PostEditDiagnostics> post_edit_lsp_step(manager::LspManager* servers, const config::Config& config,
                                                      const std::optional<std::filesystem::path>& root,
                                                      const std::filesystem::path& path, std::string_view text,
                                                      const PostEditOptions& options) {
  // Paths win over records, and both go out before the sync. Since notices reach only running
  // servers, a server that the sync below starts does not get this one.
  if (!options.written_paths.empty()) {
    notify_written_files(servers, config, root, options.written_paths);
  } else if (options.written_records) {
    if (auto events = multi_file_write_events(*options.written_records, custom_server_extensions(config), root)) {
      notify_watched_files_changed(servers, *events);
    }
  }
  // The caller gets a value whenever diagnostics were asked for, even an empty one after a
  // failure; nothing means that no wait was requested.
  if (options.diagnostics) return collect_post_edit_diagnostics(servers, config, path, text, options.wait);
  lsp_notify_file_changed(servers, config, path, text);
  return std::nullopt;
}

void ServerEditNotices::file_changed(const std::filesystem::path& path, std::string_view text) {
  lsp_notify_file_changed(manager_, config_, path, text);
}

void ServerEditNotices::watched_file_changed(const std::filesystem::path& path, std::uint32_t change_type) {
  notify_watched_file_change(manager_, config_, root_, path, change_type);
}

std::optional<PostEditDiagnostics> ServerEditNotices::after_edit(const std::filesystem::path& path,
                                                                 std::string_view text,
                                                                 const PostEditOptions& options) {
  // The configuration and root are references, so this call sees whatever configure last put
  // there.
  return post_edit_lsp_step(manager_, config_, root_, path, text, options);
}

}  // namespace qor::lsp::edit_sync
