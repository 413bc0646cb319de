// Document synchronisation: every language server's copy of a file kept in step with the file.
// The first time a server is given a file it gets "textDocument/didOpen" (version 0); every later
// time "textDocument/didChange" with the whole new text and the next version.
//
// A server that refuses a notification (shutting down, exited, broken pipe) does not keep the
// file's other servers from hearing of it: its failure is reported beside the servers that were
// told, and its entry is left as it was so that the next call tries the same version again.
//
// Main thread only, like the manager. Each client's writer lock serialises these notifications
// with its requests and with the answers its reader thread writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/manager.h"

namespace qor::lsp::manager {

// The protocol's languageId for an extension (exact, case-sensitive); "plaintext" for others.
std::string language_id_for_extension(std::string_view extension);
// The languageId of a file: by its extension, or by its whole name where a language has no
// extension (Dockerfile).
std::string language_id_for_path(const std::filesystem::path& file);

// The stamp of `path` as it is on disk now.
FileStamp file_stamp(const std::filesystem::path& path);
// Version + 1, a fresh stamp and `sent_at` (the store's publish counter now) for an existing
// entry; nothing for an absent one.
void bump_open_document(OpenDocuments& table, const std::filesystem::path& path, std::uint64_t sent_at);
// Inserts or overwrites the entry with version 0, a fresh stamp and `sent_at`.
void record_open_document(OpenDocuments& table, const std::filesystem::path& path, std::uint64_t sent_at);

tl::expected<void, LspError> send_did_open(client::LspClient& client, const std::string& uri,
                                           const std::string& language_id, std::int32_t version,
                                           const std::string& text);
// One change holding the whole text.
tl::expected<void, LspError> send_did_change(client::LspClient& client, const std::string& uri, std::int32_t version,
                                             const std::string& text);

struct SyncOutcome {
  // One pair per server told, in server order: the version it was sent.
  std::vector<std::pair<ServerKey, std::int32_t>> notified;
  // Servers that refused or failed the notification; their entry is unchanged.
  std::vector<std::pair<ServerKey, LspError>> failures;
};

// After a write: sends `text` to every running server of the file, starting servers as needed.
// Fails as a whole only when the path cannot be canonicalized or made a URI.
tl::expected<SyncOutcome, LspError> notify_file_changed(LspManager& manager, const std::filesystem::path& file,
                                                        const std::string& text, const config::Config& config);

// Before a request on a file: gives each server of the file the file as it is on disk, unless the
// server already has exactly that (same size, time and, up to 4 MiB, content digest). Returns the
// file's running servers. A file that is not valid UTF-8 cannot be opened (I/O error); a server
// that refuses the notification is left out of the returned keys.
tl::expected<std::vector<ServerKey>, LspError> ensure_file_open(LspManager& manager, const std::filesystem::path& file,
                                                                const config::Config& config);

// The key of the file's first server with a running client; none as soon as a server of the file
// has no workspace root. Starts nothing, sends nothing.
std::optional<ServerKey> active_server_key_for_file(const LspManager& manager, const std::filesystem::path& file,
                                                    const config::Config& config);
client::LspClient* active_client_for_file(const LspManager& manager, const std::filesystem::path& file,
                                          const config::Config& config);

}  // namespace qor::lsp::manager
