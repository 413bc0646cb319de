// What the language servers hear after a command changed files on disk, and the wait for their
// diagnostics of an edited file: the servers' side of edit_notices.h. Each function takes the
// narrow things it reads (the server manager, which may be absent; the configuration; the project
// root). Nothing here ever fails a command: a failure is a log line.
//
// The sync of the edited file starts the file's servers when they are not running yet; the
// watched-file notices go only to servers already running. A server that refuses a notice does
// not keep the others from hearing it.
//
// Main thread only, like the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "lsp/edit_notices.h"
#include "lsp/manager.h"

namespace qor::lsp::edit_sync {

// One change to report to servers that watch project configuration files.
struct WatchedFileChange {
  std::filesystem::path path;
  std::uint32_t change_type = kFileChanged;
};

// Syncs the edited file's full new text with every running server that serves it; no wait.
void lsp_notify_file_changed(manager::LspManager* servers, const config::Config& config,
                             const std::filesystem::path& path, std::string_view text);
// The `extensions` entries of every configured custom server, in configuration order.
std::vector<std::string> custom_server_extensions(const config::Config& config);
// The change records of "multi_file_write_paths" that name watched files; nothing when none do.
// The excluded directory names are judged below `root` when given.
std::optional<std::vector<WatchedFileChange>> multi_file_write_events(
    const nlohmann::json& records, const std::vector<std::string>& extensions,
    const std::optional<std::filesystem::path>& root = std::nullopt);
// Reports written files that servers watch, each as changed or (when gone) deleted.
void notify_written_files(manager::LspManager* servers, const config::Config& config,
                          const std::optional<std::filesystem::path>& root, const std::vector<std::string>& paths);
// Reports one created, changed or deleted file when servers watch it.
void notify_watched_file_change(manager::LspManager* servers, const config::Config& config,
                                const std::optional<std::filesystem::path>& root, const std::filesystem::path& path,
                                std::uint32_t change_type);
// Sends workspace/didChangeWatchedFiles to the servers whose workspace holds the files.
void notify_watched_files_changed(manager::LspManager* servers, const std::vector<WatchedFileChange>& changes);
// Syncs the file's new text and waits at most `wait` for diagnostics that belong to it.
PostEditDiagnostics collect_post_edit_diagnostics(manager::LspManager* servers, const config::Config& config,
                                                  const std::filesystem::path& path, std::string_view text,
                                                  std::chrono::milliseconds wait);

// The post-edit step of an edit command (EditNotices::after_edit): reports the options' written
// paths (or, without any, their watched change records), then, with "diagnostics" true, syncs the
// file and waits for its diagnostics and returns them; otherwise syncs without waiting and returns
// nothing.
std::optional<PostEditDiagnostics> post_edit_lsp_step(manager::LspManager* servers, const config::Config& config,
                                                      const std::optional<std::filesystem::path>& root,
                                                      const std::filesystem::path& path, std::string_view text,
                                                      const PostEditOptions& options);

// The language servers behind the write road: the functions above over one manager, the
// configuration and the project root, each held by reference for the process's life (the
// configuration and the root are replaced in place by configure).
class ServerEditNotices final : public EditNotices {
 public:
  ServerEditNotices(manager::LspManager* manager, const config::Config& config,
                    const std::optional<std::filesystem::path>& root)
      : manager_(manager), config_(config), root_(root) {}

  void file_changed(const std::filesystem::path& path, std::string_view text) override;
  void watched_file_changed(const std::filesystem::path& path, std::uint32_t change_type) override;
  std::optional<PostEditDiagnostics> after_edit(const std::filesystem::path& path, std::string_view text,
                                                const PostEditOptions& options) override;

 private:
  manager::LspManager* manager_;
  const config::Config& config_;
  const std::optional<std::filesystem::path>& root_;
};

}  // namespace qor::lsp::edit_sync
