/*
 * Applies queued server events to the diagnostics store and works out which servers have answered
 * for a file's current text. Each event taken from the channel goes through
 * handle_publish_diagnostics, because receiving removes it and the store would otherwise miss it.
 * After an edit the order is fixed: apply old events, record each server's publish counter, sync
 * the text, then wait for counters to pass the recorded ones. The waits recheck the store after
 * each event and sleep only while the answer is still open.
 */
#include "lsp/post_edit.h"

#include <algorithm>

#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/position.h"
#include "support/paths.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;

DrainedEvents drain_events(LspManager& manager) {
  DrainedEvents out;
  std::optional<client::LspEvent> ev;
  while (manager.event_receiver.try_recv(ev) == RecvStatus::Value) {
    // Applied before the move on the next line, which leaves the event's contents unusable.
    if (handle_publish_diagnostics(manager, *ev)) out.diagnostics_changed = true;
    out.events.push_back(std::move(*ev));
    ev.reset();
  }
  return out;
}

bool drain_events_for_file(LspManager& manager, const fs::path& path) {
  bool hit = false;
  std::optional<client::LspEvent> ev;
  while (manager.event_receiver.try_recv(ev) == RecvStatus::Value) {
    if (auto stored = handle_publish_diagnostics(manager, *ev); stored && diagnostics::same_path(*stored, path))
      hit = true;
    // The event itself is dropped once applied; a caller that needs the events afterwards has to
    // use drain_events.
    ev.reset();
  }
  return hit;
}

std::map<ServerKey, std::uint64_t> diagnostic_servers_for_file(const LspManager& manager, const fs::path& path) {
  const fs::path p = paths::canonical_or_same(path);
  std::map<ServerKey, std::uint64_t> out;
  for (const auto& [key, entry] : manager.diagnostics.entries_for_file(p)) out[key->first] = entry->generation;
  // Since emplace leaves an existing key alone, a counter taken from the store above is not reset
  // to 0 by the document also being open.
  for (const auto& [server, table] : manager.open_documents)
    if (table.count(p)) out.emplace(server, 0);
  return out;
}

DiagnosticsWait wait_for_current_diagnostics(LspManager& manager, const fs::path& path, const ServerKey& key,
                                             std::chrono::steady_clock::time_point deadline) {
  const fs::path p = paths::canonical_or_same(path);
  while (true) {
    // Looked at before the store, so a server that is gone yields Exited even when its last
    // diagnostics would count as current.
    if (!manager.clients.count(key)) return DiagnosticsWait::Exited;
    if (has_current_diagnostics(manager, p, key, std::nullopt)) return DiagnosticsWait::Current;
    std::optional<client::LspEvent> ev;
    // A receive that ends with anything but a value is reported as TimedOut, whatever its status.
    if (manager.event_receiver.recv_until(deadline, ev) != RecvStatus::Value) return DiagnosticsWait::TimedOut;
    handle_publish_diagnostics(manager, *ev);
  }
}

namespace {

bool path_less(const fs::path& a, const fs::path& b) {
  return diagnostics::normal_components(a).compare(diagnostics::normal_components(b)) < 0;
}

}  // namespace

tl::expected<PostEditResult, LspError> wait_for_post_edit_diagnostics(LspManager& manager, const fs::path& file,
                                                                      const std::string& text,
                                                                      const config::Config& config,
                                                                      std::chrono::milliseconds wait) {
  drain_events(manager);
  // Taken after the drain and before the sync, so that publications queued from before the edit
  // count as old. If the drain raises a server's counter from 4 to 5, the baseline is 5 and only 6
  // or more can be an answer.
  const auto baseline = diagnostic_servers_for_file(manager, file);
  auto synced = notify_file_changed(manager, file, text, config);
  if (!synced) return tl::unexpected(synced.error());
  PostEditResult out;
  out.sync_failures = std::move(synced->failures);
  const auto& notified = synced->notified;
  if (notified.empty()) return out;

  const fs::path path = paths::canonical_or_same(file);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Applies what arrived during the sync, so that the first pass below sees it even with a wait of
  // zero.
  drain_events_for_file(manager, path);

  // Holds a copy of each server's first fitting answer. A server found here is skipped from then
  // on, so a later publication or exit during the wait does not change its result.
  std::map<ServerKey, std::vector<diagnostics::StoredDiagnostic>> answered;
  auto settled = [&](const ServerKey& k) {
    return answered.count(k) || std::find(out.exited_servers.begin(), out.exited_servers.end(), k) != out.exited_servers.end();
  };
  while (true) {
    for (const auto& [key, version] : notified) {
      if (settled(key)) continue;
      if (!manager.clients.count(key)) {
        out.exited_servers.push_back(key);
        continue;
      }
      const auto* entry = manager.diagnostics.entry(key, path);
      auto base = baseline.find(key);
      const std::uint64_t before = base == baseline.end() ? 0 : base->second;
      // Told of the new text, the server has it open at the version sent.
      if (entry && entry->generation > before && describes_open_text(*entry, open_document(manager, key, path), {}))
        answered.emplace(key, entry->diagnostics);
    }
    const bool all = std::all_of(notified.begin(), notified.end(), [&](const auto& n) { return settled(n.first); });
    // The deadline is tested after the pass over the servers, which is what gives a wait of zero
    // its one look.
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::optional<client::LspEvent> ev;
    if (manager.event_receiver.recv_until(deadline, ev) != RecvStatus::Value) break;
    handle_publish_diagnostics(manager, *ev);
  }
  for (const auto& [key, version] : notified)
    if (!settled(key)) out.pending_servers.push_back(key);
  // Walks the servers in the order they were notified; the stable sort below keeps that order for
  // diagnostics equal in file, line, column and message.
  for (const auto& [key, version] : notified) {
    auto it = answered.find(key);
    if (it == answered.end()) continue;
    out.diagnostics.insert(out.diagnostics.end(), it->second.begin(), it->second.end());
  }
  std::stable_sort(out.diagnostics.begin(), out.diagnostics.end(), [](const auto& a, const auto& b) {
    // Compared both ways because two spellings with the same normal components are neither less
    // nor greater, and must fall through to line and column.
    if (path_less(a.file, b.file)) return true;
    if (path_less(b.file, a.file)) return false;
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.message < b.message;
  });
  return out;
}

}  // namespace qor::lsp::manager
