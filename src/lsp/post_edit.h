// The manager's event channel drained on the main thread, the wait after an edit for the
// diagnostics that belong to the new text, and the wait for one server's diagnostics of the text
// it has open.
//
// The wait syncs the file with its servers, then sleeps on the event channel (never on a timer)
// until every server that was told has published diagnostics for at least the version it was
// sent (a publication without a version: one applied after the new text went out), later than
// anything it had published before the edit, or has gone away, or the deadline passes. Late
// publications still land in the store for later readers.
//
// Main thread only: the manager is held for the whole wait, and the servers' reader threads keep
// filling the channel meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "lsp/manager.h"

namespace qor::lsp::manager {

struct DrainedEvents {
  std::vector<client::LspEvent> events;  // in arrival order
  bool diagnostics_changed = false;      // some event stored diagnostics
};

// Takes every waiting event without blocking and applies it to the store.
DrainedEvents drain_events(LspManager& manager);
// Same, true when one of the events stored diagnostics for exactly `path`.
bool drain_events_for_file(LspManager& manager, const std::filesystem::path& path);

// For each server with an entry or an open document for the file: the publish counter of its
// entry (0 for an open document without one).
std::map<ServerKey, std::uint64_t> diagnostic_servers_for_file(const LspManager& manager,
                                                               const std::filesystem::path& path);

enum class DiagnosticsWait { Current, Exited, TimedOut };
// Sleeps on the event channel, applying what arrives, until `key`'s diagnostics for `path`
// describe the text the server has open (`has_current_diagnostics`), the server is gone, or
// `deadline` passes.
DiagnosticsWait wait_for_current_diagnostics(LspManager& manager, const std::filesystem::path& path,
                                             const ServerKey& key, std::chrono::steady_clock::time_point deadline);

struct PostEditResult {
  std::vector<diagnostics::StoredDiagnostic> diagnostics;  // by file, line, column, message
  std::vector<ServerKey> pending_servers;                  // told, never answered in time
  std::vector<ServerKey> exited_servers;                   // gone during the wait
  std::vector<std::pair<ServerKey, LspError>> sync_failures;
};

// Syncs `text` with the file's servers and waits at most `wait` for their fresh diagnostics. A
// wait of zero still looks once. Fails only when the file could not be synced at all.
tl::expected<PostEditResult, LspError> wait_for_post_edit_diagnostics(LspManager& manager,
                                                                      const std::filesystem::path& file,
                                                                      const std::string& text,
                                                                      const config::Config& config,
                                                                      std::chrono::milliseconds wait);

}  // namespace qor::lsp::manager
