// What the manager does with what happens to its running servers: the events their reader threads
// queue (pushed diagnostics, a server's output ending), a server found dead after a failed request,
// and whether a server's pushed diagnostics already describe the document version it has open.
//
// Main thread only: the reader threads never call these, they queue events that the main thread
// drains. `reap_exited_server` may sleep about 100 ms while it polls the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lsp/manager.h"

namespace qor::lsp::manager {

// Applies one event. A "textDocument/publishDiagnostics" notification that decodes replaces the
// server's entry for the file and returns that file; an exit event removes the server's client,
// label, open documents and stored diagnostics. Everything else changes nothing.
std::optional<std::filesystem::path> handle_publish_diagnostics(LspManager& manager, const client::LspEvent& event);

// After a request on `key` failed with `error`: when the server process has exited, removes the
// server, records it as failed to start (with its exit and error output) and returns that status.
// Nothing while it still runs or has no client.
std::optional<ServerStartStatus> reap_exited_server(LspManager& manager, const ServerKey& key, const LspError& error);

// True when `server`'s pushed entry for `file` carries a version at least the one the server has the
// file open at (else `fallback_version`, else 0). Pulled entries carry no version: never current.
bool has_current_diagnostics(const LspManager& manager, const std::filesystem::path& file, const ServerKey& server,
                             std::optional<std::int32_t> fallback_version);

// Drops a server and everything kept for it; its process group ends with the client.
void remove_server(LspManager& manager, const ServerKey& key);

}  // namespace qor::lsp::manager
