// The language-server manager: every running client of the process, started lazily for the files
// that need them, and the lookups around a start (workspace root, server binary, the initialize
// handshake).
//
// A server that failed to start for a workspace root is not tried again for that root until the
// next configure, unless its binary was missing and can be found now. Every wait on a server is
// bounded: the handshake by its request time-out, the teardown of a client by the 2 s of its
// group's SIGTERM grace.
//
// Main thread only, except `ChildRegistry` (server_process.h), which the signal thread shares, and
// `find_local_binary`, which any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/client.h"
#include "lsp/diagnostics.h"
#include "lsp/jsonrpc.h"
#include "lsp/server_process.h"
#include "lsp/servers.h"
#include "support/channel.h"

namespace qor::lsp::manager {

// The project's node_modules/.bin, then each extra directory (any regular file counts there), then
// the PATH search (process::find_executable_on_path).
std::optional<std::filesystem::path> find_local_binary(const std::string& binary,
                                                       const std::optional<std::filesystem::path>& project_root,
                                                       const std::vector<std::filesystem::path>& extra_dirs);

// The nearest directory at or above `file` holding one of `markers` (tested in order at each
// level). A marker that is only an extension, such as ".sln", also matches any file with that
// extension (App.sln). None for an empty marker list.
std::optional<std::filesystem::path> find_workspace_root(const std::filesystem::path& file,
                                                         const std::vector<std::string>& markers);

// The workspace root a server of `file` runs in. Servers configured without root markers run at
// the project root (or, for a file outside it, the file's own directory) rather than never.
std::optional<std::filesystem::path> workspace_root_for(const ServerDef& def, const std::filesystem::path& file,
                                                        const config::Config& config);

// QOR_LSP_{ID}_BINARY, the variable that overrides one server's binary.
std::string binary_override_variable(std::string_view server_id);

struct StartedStatus {
  ServerKey key;
};
struct NoRootMarker {
  std::vector<std::string> markers;
};
struct BinaryNotInstalled {
  std::string binary;
  // Set when the server's override variable named a file that does not exist: the variable and
  // its value, the one place looked at.
  std::optional<std::pair<std::string, std::string>> override_path;
};
struct SpawnFailed {
  std::string binary;
  std::string reason;
};
using ServerStartStatus = std::variant<StartedStatus, NoRootMarker, BinaryNotInstalled, SpawnFailed>;

// The program a server runs: the value of its override variable when that is set and names an
// existing file (of any kind), else the binary found by find_local_binary. Any thread.
tl::expected<std::filesystem::path, BinaryNotInstalled> locate_server_binary(const ServerDef& def,
                                                                              const config::Config& config);

// Where a binary that was not found was looked for: "looked in node_modules/.bin, lsp_paths_extra
// and PATH", or the override's one path.
std::string where_looked(const BinaryNotInstalled& missing);

// "ok", "no_root_marker (looked for: a, b)", "binary_not_installed: x", "spawn_failed: x (why)".
std::string describe_start_status(const ServerStartStatus& status);

struct ServerStartRecord {
  ServerStartStatus status;
  std::string server_id;
  std::string name;
};

struct ClientsForFile {
  std::vector<ServerKey> server_keys;       // running after the call, in server order
  std::vector<ServerStartRecord> records;   // one per server of the file, in server order
};

// While one is alive on a thread, find_workspace_root there remembers its answer per directory
// (each one a walk passes) and marker list, and canonical_path each directory's canonical form and
// which files are regular files and no links, and ensure_clients_for_file its answer per directory
// and extension, so that a command touching many files in a few directories walks up from each
// directory, resolves it once and looks at each file once. It lives for one request: a marker
// made later is seen by the next.
class WorkspaceRootMemo {
 public:
  WorkspaceRootMemo();
  ~WorkspaceRootMemo();
  WorkspaceRootMemo(const WorkspaceRootMemo&) = delete;
  WorkspaceRootMemo& operator=(const WorkspaceRootMemo&) = delete;

  std::unordered_map<std::string, std::optional<std::filesystem::path>> roots;
  std::unordered_map<std::string, std::filesystem::path> dirs;  // directory as named -> canonical
  std::unordered_map<std::string, const std::filesystem::path*> files;  // regular file as named -> its entry of `dirs`
  std::unordered_map<std::string, ClientsForFile> clients;  // canonical directory and extension -> answer

 private:
  WorkspaceRootMemo* outer_;
};

// fs::canonical of `file`. While a WorkspaceRootMemo is alive on the thread, a regular file that is
// no link resolves as its directory, resolved once for the memo's life, joined with its name.
std::filesystem::path canonical_path(const std::filesystem::path& file, std::error_code& ec);

// What was on disk when a server was last given a document (size and time absent when the status
// query failed; the BLAKE3 digest only for files of at most 4 MiB that could be read whole).
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::pair<std::int64_t, std::uint32_t>> modified;  // seconds, nanoseconds
  std::optional<std::array<std::uint8_t, 32>> content_hash;
};

// The document version last sent to one server: 0 after didOpen, one more per didChange.
struct OpenDocument {
  FileStamp stamp;
  std::int32_t version = 0;
  // The diagnostics store's publish counter when that text went out: what the store applies later
  // was read from the server after it had the text.
  std::uint64_t sent_at = 0;
};

// One server's open documents, by canonical path.
using OpenDocuments = std::map<std::filesystem::path, OpenDocument, diagnostics::PathLess>;

struct LspManager {
  explicit LspManager(std::shared_ptr<ChildRegistry> registry);
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;

  std::map<ServerKey, std::unique_ptr<client::LspClient>> clients;
  std::map<ServerKey, std::string> labels;
  Sender<client::LspEvent> event_sender;
  Receiver<client::LspEvent> event_receiver;
  // Servers that failed to start, by root; emptied by configure.
  std::map<ServerKey, ServerStartStatus> spawn_failures;
  std::set<ServerKey> watched_files_skip_logged;
  // A table per started server (empty at first); a path is in it exactly when that server has
  // been given the document. The table goes when the server exits.
  std::map<ServerKey, OpenDocuments> open_documents;
  diagnostics::DiagnosticsStore diagnostics;
  std::shared_ptr<ChildRegistry> child_registry;
  // Bound on the "initialize" answer. Only tests shorten it.
  std::uint32_t initialize_timeout_secs = 30;
};

// Makes sure every server of `file` has a running, initialized client for the file's workspace,
// starting servers as needed (blocking while they start). Never fails as a whole: each server's
// outcome is in its record.
ClientsForFile ensure_clients_for_file(LspManager& manager, const std::filesystem::path& file,
                                       const config::Config& config);

// Why the file's servers do not run, from what their starts left behind: one clause per server
// ("typescript-language-server is not installed (...)"), joined by "; ". Starts nothing; empty
// when nothing is known.
std::string describe_start_failures(const LspManager& manager, const std::filesystem::path& file,
                                    const config::Config& config);

// The initialize handshake: "initialize" (bounded by `timeout_secs`), then "initialized". Records
// the server's pull-diagnostics support and watched-file acceptance in the client; the client is
// Ready on success. Returns the server's initialize result.
tl::expected<nlohmann::json, LspError> initialize_server(client::LspClient& client, const std::filesystem::path& root,
                                                         std::optional<nlohmann::json> initialization_options,
                                                         std::uint32_t timeout_secs = 30);

// The client capabilities we announce, as JSON text with the members in the order we send them.
std::string client_capabilities();

// At bridge shutdown: "shutdown" to every client (failures logged), then every client dropped,
// which ends its process group.
void shutdown_all(LspManager& manager);

}  // namespace qor::lsp::manager
