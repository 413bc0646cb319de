// What the language servers hear after a command changed files on disk, and the wait for their
// diagnostics of an edited file. Nothing here ever fails a command: a failure is a log line.
//
// The sync of the edited file starts the file's servers when they are not running yet; the
// watched-file notices go only to servers already running. A server that refuses a notice does
// not keep the others from hearing it.
//
// Main thread only, like the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "write_pipeline/outcome.h"

namespace qor::context {

class AppContext;

// One change to report to servers that watch project configuration files.
struct WatchedFileChange {
  std::filesystem::path path;
  std::uint32_t change_type = 2;  // 1 created, 2 changed, 3 deleted
};
inline constexpr std::uint32_t kFileCreated = 1;
inline constexpr std::uint32_t kFileChanged = 2;
inline constexpr std::uint32_t kFileDeleted = 3;

// Syncs the edited file's full new text with every running server that serves it; no wait.
void lsp_notify_file_changed(AppContext& ctx, const std::filesystem::path& path, std::string_view text);
// The `extensions` entries of every configured custom server, in configuration order.
std::vector<std::string> custom_server_extensions(const AppContext& ctx);
// The string entries of the request's "multi_file_write_paths"; nothing when there are none.
std::optional<std::vector<std::string>> multi_file_write_paths(const nlohmann::json& params);
// The object entries of "multi_file_write_paths" that name watched files; nothing when none do.
// The excluded directory names are judged below `root` when given.
std::optional<std::vector<WatchedFileChange>> multi_file_write_events(
    const nlohmann::json& params, const std::vector<std::string>& extensions,
    const std::optional<std::filesystem::path>& root = std::nullopt);
// Reports written files that servers watch, each as changed or (when gone) deleted.
void notify_written_files(AppContext& ctx, const std::vector<std::string>& paths);
// Reports one created, changed or deleted file when servers watch it.
void notify_watched_file_change(AppContext& ctx, const std::filesystem::path& path, std::uint32_t change_type);
// Sends workspace/didChangeWatchedFiles to the servers whose workspace holds the files.
void notify_watched_files_changed(AppContext& ctx, const std::vector<WatchedFileChange>& changes);
// Syncs the file's new text and waits at most `wait` for diagnostics that belong to it.
write_pipeline::PostEditDiagnostics collect_post_edit_diagnostics(AppContext& ctx, const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  std::chrono::milliseconds wait);

// The language-server step of an edit command, after the write: reports the request's
// "multi_file_write_paths", then, with "diagnostics" true, syncs the file and waits for its
// diagnostics ("wait_ms", at most 10000, 3000 when absent or not a non-negative integer) and
// returns them; otherwise syncs without waiting and returns nothing.
std::optional<write_pipeline::PostEditDiagnostics> post_edit_lsp_step(AppContext& ctx,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      const nlohmann::json& params);

}  // namespace qor::context
