/*
 * Applies what servers send or suffer to the manager's tables, and judges whether stored
 * diagnostics still fit a file's text. A publish notification is decoded, converted and stored
 * under its server and path; an exit drops the server's entries through remove_server.
 * reap_exited_server does the same for a server that died after a failed call, and also records
 * why. has_current_diagnostics then joins a stored entry with the open document's version and send
 * counter to decide whether it is current.
 */
#include "lsp/events.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lsp/position.h"
#include "support/paths.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The protocol's publish parameters: "uri" and "diagnostics" required, "version" an optional
// integer (null counts as none). Nothing when they do not decode.
struct PublishParams {
  std::string uri;
  // Points into the decoded JSON, which must outlive this struct.
  const json* diagnostics = nullptr;
  std::optional<std::int32_t> version;
};

std::optional<PublishParams> decode_publish(const json& params) {
  if (!params.is_object()) return std::nullopt;
  PublishParams p;
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return std::nullopt;
  p.uri = uri->get<std::string>();
  auto diags = params.find("diagnostics");
  if (diags == params.end() || !diags->is_array()) return std::nullopt;
  p.diagnostics = &*diags;
  if (auto v = params.find("version"); v != params.end() && !v->is_null()) {
    // A version of the wrong type or beyond 32 bits rejects the whole publish, not just the
    // version.
    if (!v->is_number_integer()) return std::nullopt;
    auto n = v->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    p.version = static_cast<std::int32_t>(n);
  }
  return p;
}

}  // namespace

// The key must not be a reference into one of these tables: the erase that removes its entry would
// destroy it while later lines still need it.
void remove_server(LspManager& manager, const ServerKey& key) {
  manager.clients.erase(key);
  manager.labels.erase(key);
  manager.open_documents.erase(key);
  manager.diagnostics.remove_server(key);
}

std::optional<fs::path> handle_publish_diagnostics(LspManager& manager, const client::LspEvent& event) {
  if (const auto* n = std::get_if<client::EventNotification>(&event)) {
    if (n->method != "textDocument/publishDiagnostics" || !n->params) return std::nullopt;
    auto params = decode_publish(*n->params);
    if (!params) return std::nullopt;
    auto path = position::uri_to_path(params->uri);
    if (!path) return std::nullopt;
    auto converted = diagnostics::convert_lsp_diagnostics(*path, *params->diagnostics);
    if (!converted) return std::nullopt;
    manager.diagnostics.publish(n->server, *path, std::move(*converted), std::nullopt, params->version);
    return path;
  }
  if (const auto* e = std::get_if<client::EventExited>(&event)) remove_server(manager, e->server);
  return std::nullopt;
}

std::optional<ServerStartStatus> reap_exited_server(LspManager& manager, const ServerKey& key, const LspError& error) {
  std::string label;
  if (auto l = manager.labels.find(key); l != manager.labels.end()) label = l->second;
  else label = key.kind.id();
  auto it = manager.clients.find(key);
  if (it == manager.clients.end()) return std::nullopt;
  client::LspClient& c = *it->second;
  bool exited = false;
  // Eleven checks with ten pauses of 10 ms between them: an exited server is seen at once, a
  // living one costs about 100 ms and yields nothing.
  for (int i = 0; i < 11 && !(exited = c.has_exited()); ++i)
    if (i < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!exited) return std::nullopt;
  client::wait_for_stderr(c.stderr_tail());
  const std::string tail = client::stderr_tail_text(c.stderr_tail());
  const int status = c.exit_status().value_or(0);
  // The status is the raw wait status, not the exit code: on Linux 256 means code 1, and 9 means
  // killed by a signal.
  const std::string how = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal/unknown";
  std::string message = fmt::format("server exited after initialize (code {}): {}", how, error.message());
  if (!tail.empty())
    message += fmt::format("; stderr (last 64 lines):\n{}\n\n{}", client::format_stderr_tail(tail),
                           client::package_manager_hint(label, tail));
  // Label, status and stderr tail were copied out above, because this drops the client that c
  // refers to. The failure is recorded afterwards and replaces any earlier one for the key.
  remove_server(manager, key);
  ServerStartStatus failed = SpawnFailed{label, std::move(message)};
  manager.spawn_failures.insert_or_assign(key, failed);
  return failed;
}

// For an open file the baseline plays no part. A versioned entry is judged by version alone: with
// version 3 open, 2 is stale and 3 is current. An unversioned one must have been stored after the
// text was sent: with sent_at 7, generation 7 is stale and 8 is current. For a file that is not
// open, any entry passes unless a baseline asks for a newer one.
bool describes_open_text(const diagnostics::DiagnosticsEntry& entry, const OpenDocument* open,
                         std::optional<std::uint64_t> baseline) {
  if (entry.result_id) return false;
  if (!open) return !baseline || entry.generation > *baseline;
  if (entry.version) return *entry.version >= open->version;
  return entry.generation > open->sent_at;
}

bool has_current_diagnostics(const LspManager& manager, const fs::path& file, const ServerKey& server,
                             std::optional<std::uint64_t> baseline) {
  // Both lookups below use this one path, so another spelling of the same file still finds its
  // entries.
  const fs::path path = paths::canonical_or_same(file);
  const diagnostics::DiagnosticsEntry* entry = nullptr;
  for (const auto& [key, e] : manager.diagnostics.entries_for_file(path))
    if (key->first == server) entry = e;
  if (!entry) return false;
  return describes_open_text(*entry, open_document(manager, server, path), baseline);
}

const OpenDocument* open_document(const LspManager& manager, const ServerKey& server, const fs::path& path) {
  auto t = manager.open_documents.find(server);
  if (t == manager.open_documents.end()) return nullptr;
  auto d = t->second.find(path);
  return d == t->second.end() ? nullptr : &d->second;
}

}  // namespace qor::lsp::manager
