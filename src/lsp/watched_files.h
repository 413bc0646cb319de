// Watched-file notifications: which changed paths the language servers want to hear of as
// "workspace/didChangeWatchedFiles" (package manifests, compiler configurations, the root markers
// of the server table; never lock files, never files inside build or dependency directories), the
// events made from written paths or from a command's change records, and the sending of them to
// every running server whose workspace holds the file and that asked for such notices.
//
// The filter touches no file system: text comparisons and one set look-up. Main thread, except
// the marker set, which is built once on first use by whichever thread gets there first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/manager.h"

namespace qor::lsp::manager {

enum class FileChangeType : std::uint32_t { Created = 1, Changed = 2, Deleted = 3 };

struct WatchedFileEvent {
  std::filesystem::path path;
  FileChangeType change_type = FileChangeType::Changed;
};

// Every root marker of the built-in server table.
const std::set<std::string>& builtin_root_markers();

// True for a project configuration file. The excluded directory names (".git", "node_modules",
// "dist"…) are tested on the components below `root` when the path lies under it, so a project
// that itself sits in a directory named "build" keeps its manifests; on every component otherwise.
bool is_watched_config_file(const std::filesystem::path& path,
                            const std::optional<std::filesystem::path>& root = std::nullopt);

// The filter, or a final name equal to one of `extra_names` (which bypass the exclusions).
bool accepts_watched_path(const std::filesystem::path& path, const std::vector<std::string>& extra_names,
                          const std::optional<std::filesystem::path>& root = std::nullopt);

// Changed when the path exists now (links followed), Deleted otherwise.
FileChangeType change_type_by_existence(const std::filesystem::path& path);

// One event per accepted path, in input order, typed by existence.
std::vector<WatchedFileEvent> collect_watched_config_paths(const std::vector<std::filesystem::path>& paths,
                                                           const std::vector<std::string>& extra_names,
                                                           const std::optional<std::filesystem::path>& root = std::nullopt);

// One event per accepted record {"path": text, "type": "created"|"Changed"|"DELETED"…}; an
// unknown or missing type is decided by existence; other values are skipped.
std::vector<WatchedFileEvent> watched_file_events(const nlohmann::json& values,
                                                  const std::vector<std::string>& extra_names,
                                                  const std::optional<std::filesystem::path>& root = std::nullopt);

// Sends the changes to each running server whose root holds some of them and that accepts watched
// files (its capability or a registration), one notification per server. A server that cannot be
// written to is logged and passed over; the others still hear of the changes.
void send_watched_file_changes(LspManager& manager, const std::vector<WatchedFileEvent>& changes);

}  // namespace qor::lsp::manager
