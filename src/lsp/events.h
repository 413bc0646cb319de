// What the manager does with what happens to its running servers: the events their reader threads
// queue (pushed diagnostics, a server's output ending), a server found dead after a failed request,
// and whether a server's pushed diagnostics already describe the document text it has open.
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

// `server`'s open document for `path` (canonical); none when it has not been given the file.
const OpenDocument* open_document(const LspManager& manager, const ServerKey& server,
                                  const std::filesystem::path& path);

// True when `server`'s pushed entry for `file` describes the text the server has open
// (`describes_open_text`).
bool has_current_diagnostics(const LspManager& manager, const std::filesystem::path& file, const ServerKey& server,
                             std::optional<std::uint64_t> baseline);

// Whether a pushed entry describes the text its server has open (`open`): it names a version at
// least the open one, or, from a server that names none (typescript-language-server), the store
// applied it after that text went out, so the server had the text when it published. For a file
// the server does not have open, an entry published after `baseline` (a publish counter; without
// one, any entry). Pulled entries (with a result id) never count here.
bool describes_open_text(const diagnostics::DiagnosticsEntry& entry, const OpenDocument* open,
                         std::optional<std::uint64_t> baseline);

// Drops a server and everything kept for it; its process group ends with the client.
void remove_server(LspManager& manager, const ServerKey& key);

}  // namespace qor::lsp::manager
