/*
 * Turns what the language servers report into one JSON result, in three ways that all end in
 * build_result. The single-file path starts the file's servers, notes the publish counters, pulls,
 * waits for pushes if asked, and only then reads the store. The directory path pulls each running
 * server in turn, stores what comes back, reads the store under the directory, and walks the tree
 * for files without an entry. Pull results travel between the helpers as status strings in
 * ServerUsage, so the texts pull_status writes and pending_servers compares must stay identical.
 */
#include "lsp/diagnostics_report.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ignore/dir_names.h"
#include "ignore/walk.h"
#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"
#include "lsp/pull.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::lsp::diagnostics_report {

namespace fs = std::filesystem;
using diagnostics::StoredDiagnostic;
using diagnostics::StoredSeverity;
using manager::ServerKey;
using nlohmann::json;

namespace {

// The log target stays the command's, so its filters and prefix are the ones the tool always had.
constexpr std::string_view kTarget = "qor::commands::lsp_diagnostics";
constexpr std::uint32_t kWorkspacePullTimeoutSecs = 10;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The match is exact, not a threshold: a filter of Warning drops errors as well as hints, and an
// empty filter keeps everything.
bool keeps(const SeverityFilter& f, StoredSeverity s) { return !f || *f == s; }

std::vector<StoredDiagnostic> copy_kept(const std::vector<const StoredDiagnostic*>& from, const SeverityFilter& f) {
  std::vector<StoredDiagnostic> out;
  for (const auto* d : from)
    if (keeps(f, d->severity)) out.push_back(*d);
  return out;
}

// --- Single-file mode ---

bool needs_push(const manager::PullOutcome& o) {
  // Decides whether waiting can still help: true for a server without pull support, and for two
  // failures that leave a push as the way to get diagnostics. Failures are told apart by their
  // text, with the same tests as in pull_status, so the two must change together.
  if (std::holds_alternative<manager::PullNoSupport>(o)) return true;
  if (auto* f = std::get_if<manager::PullFailed>(&o))
    return f->text == manager::kNoCacheForUnchanged || f->text.starts_with("pull_rejected_push_fallback:");
  return false;
}

std::string pull_status(const manager::PullOutcome& o) {
  using namespace manager;
  if (std::holds_alternative<PullFull>(o)) return "pull_ok";
  if (std::holds_alternative<PullUnchanged>(o)) return "pull_unchanged";
  if (std::holds_alternative<PullPartial>(o)) return "pull_partial_skipped";
  if (std::holds_alternative<PullNoSupport>(o)) return "push_only";
  const auto& text = std::get<PullFailed>(o).text;
  if (text == kNoCacheForUnchanged) return "pull_no_cache_for_unchanged";
  if (text.starts_with("pull_rejected_push_fallback:")) return "pull_rejected_push_fallback";
  return "pull_failed: " + text;
}

// A pull that fails as a whole is logged and becomes an empty list. The started servers then keep
// the status "ok", await_pushed finds nothing to wait for, and pending_servers turns `complete`
// false because "ok" is not a finished pull.
std::vector<manager::ServerPullResult> pull_outcomes(Servers& servers, const fs::path& path) {
  auto pulled = manager::pull_file_diagnostics(servers.manager, path, servers.config);
  if (pulled) return std::move(*pulled);
  log::warn(kTarget, "[lsp_diagnostics] pull_file_diagnostics failed: {}", pulled.error().message());
  return {};
}

// A started server's status becomes what its pull gave.
void apply_pull_statuses(std::vector<ServerUsage>& usage, const std::vector<manager::ServerPullResult>& outcomes) {
  // Usage records carry the server id but not the root, so outcomes are matched by id; if two
  // share an id, the later one wins. The pointers refer into `outcomes`.
  std::map<std::string, const manager::PullOutcome*> by_id;
  for (const auto& o : outcomes) by_id[o.server.kind.id()] = &o.outcome;
  for (auto& u : usage) {
    if (u.status != "ok") continue;
    if (auto it = by_id.find(u.server_id); it != by_id.end()) u.status = pull_status(*it->second);
  }
}

// With a wait, the servers that only push get until its end; the servers holding current
// diagnostics for the file afterwards, each measured against its `baseline` entry (the publish
// counters from before the pull).
std::set<ServerKey> await_pushed(Servers& servers, const fs::path& path, const std::vector<ServerKey>& keys,
                                 const std::map<ServerKey, std::uint64_t>& baseline,
                                 const std::vector<manager::ServerPullResult>& outcomes, std::uint64_t wait_ms) {
  std::set<ServerKey> fresh;
  // Without a wait no server counts as fresh, even if its stored entry is current, and no events
  // are drained here; push-only servers will then be listed as pending.
  if (wait_ms == 0) return fresh;
  // One outcome that needs a push is enough to wait, and the wait then runs to its deadline even
  // if the reports arrive early.
  const bool wait = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return needs_push(o.outcome); });
  if (wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // Draining comes before the deadline test, so events queued during the last sleep are still
    // applied. With wait_ms 250 the sleeps are about 100, 100 and 50 ms, followed by a final
    // drain.
    while (true) {
      (void)manager::drain_events(servers.manager);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
    }
  }
  for (const auto& key : keys) {
    auto base = baseline.find(key);
    const auto before = base == baseline.end() ? std::nullopt : std::optional<std::uint64_t>(base->second);
    if (manager::has_current_diagnostics(servers.manager, path, key, before)) fresh.insert(key);
  }
  return fresh;
}

// The stored diagnostics of the servers that reported on the file now: pulled in full or
// unchanged, or pushed during the wait.
std::vector<StoredDiagnostic> reported(const manager::LspManager& manager, const fs::path& path,
                                       const std::set<ServerKey>& fresh,
                                       const std::vector<manager::ServerPullResult>& outcomes,
                                       const SeverityFilter& filter) {
  // Membership decides what is shown: an entry left in the store by a server that did not answer
  // this time is held back, as it may describe an older text.
  std::set<ServerKey> reporting = fresh;
  for (const auto& o : outcomes)
    if (std::holds_alternative<manager::PullFull>(o.outcome) || std::holds_alternative<manager::PullUnchanged>(o.outcome))
      reporting.insert(o.server);
  std::vector<StoredDiagnostic> found;
  if (reporting.empty()) return found;
  for (const auto& [key, entry] : manager.diagnostics.entries_for_file(path)) {
    if (!reporting.count(key->first)) continue;
    for (const auto& d : entry->diagnostics)
      if (keeps(filter, d.severity)) found.push_back(d);
  }
  return found;
}

// The servers still to push a report; `complete` turns false for them and for every server whose
// pull failed.
std::vector<std::string> pending_servers(const std::vector<ServerUsage>& usage, const std::set<ServerKey>& fresh,
                                         bool& complete) {
  std::vector<std::string> pending;
  for (const auto& u : usage) {
    if (u.status == "pull_ok" || u.status == "pull_unchanged") continue;
    if (u.status == "push_only" || u.status == "pull_rejected_push_fallback" ||
        u.status == "pull_no_cache_for_unchanged") {
      const bool is_fresh = std::any_of(fresh.begin(), fresh.end(), [&](const ServerKey& k) {
        return k.kind.id() == u.server_id;
      });
      if (!is_fresh) {
        pending.push_back(u.server_id);
        complete = false;
      }
      continue;
    }
    // Failed starts, failed pulls and skipped partial reports end up here: the report is
    // incomplete, but they are not named as pending.
    complete = false;
  }
  return pending;
}

// --- Directory mode ---

// One running server asked for its workspace diagnostics; the report's full items are stored.
ServerUsage workspace_pull(manager::LspManager& manager, const ServerKey& key, bool& pulls_ok) {
  ServerUsage u{key.kind.id(), "", true};
  auto c = manager.clients.find(key);
  if (c == manager.clients.end() || !c->second->pull_diagnostics || !c->second->pull_diagnostics->workspace_pull) {
    u.status = "workspace_pull_unsupported";
    return u;
  }
  const auto& identifier = c->second->pull_diagnostics->identifier;
  const Params params = Params::object([&](json_writer::ObjectWriter& p) {
    if (identifier) p.member("identifier", *identifier);
    // No earlier result ids are sent, so the server is given nothing to answer "unchanged"
    // against; the loop below stores full items only.
    p.member("previousResultIds", json::array());
  });
  auto result = c->second->send_request("workspace/diagnostic", params, kWorkspacePullTimeoutSecs);
  // Points into `result`, which must therefore stay untouched until the loop over the items is
  // done. A reply without an "items" array is turned into an error, so it takes the same failure
  // path as a refused request.
  const json* items = nullptr;
  if (result) {
    if (result->is_object())
      if (auto it = result->find("items"); it != result->end() && it->is_array()) items = &*it;
    if (!items)
      result = tl::unexpected(
          LspError::json("data did not match any variant of untagged enum WorkspaceDiagnosticReportResult"));
  }
  if (!result) {
    pulls_ok = false;
    if (result.error().kind() == LspError::Kind::Timeout) {
      u.status = "workspace_pull_timed_out";
      return u;
    }
    std::string why = result.error().message();
    if (auto reaped = manager::reap_exited_server(manager, key, result.error()))
      why = manager::describe_start_status(*reaped);
    log::warn(kTarget, "[lsp_diagnostics] workspace pull failed for {}: {}", key.debug(), why);
    u.status = "request_failed";
    return u;
  }
  // Bad items are skipped one by one without lowering `pulls_ok`; such a file shows up as
  // unchecked if the walk reaches it and no earlier entry exists. An item with an empty list is
  // still published, which marks the file as checked.
  for (const auto& item : *items) {
    if (!item.is_object() || item.value("kind", "") != "full") continue;
    auto uri = item.find("uri");
    auto diags = item.find("items");
    if (uri == item.end() || !uri->is_string() || diags == item.end()) continue;
    auto path = position::uri_to_path(uri->get<std::string>());
    if (!path) continue;
    auto converted = diagnostics::convert_lsp_diagnostics(*path, *diags);
    if (!converted) continue;
    std::optional<std::string> result_id;
    diagnostics::optional_text_member(item, "resultId", result_id);
    manager.diagnostics.publish(key, *path, std::move(*converted), std::move(result_id), std::nullopt);
  }
  u.status = "workspace_pull_ok";
  return u;
}

struct Candidates {
  std::vector<fs::path> files;  // files some server serves, at most kMaxDirectoryFiles
  bool truncated = false;
};

Candidates candidate_files(const Servers& servers, const fs::path& dir) {
  ignore::WalkOptions options;
  options.rules.custom_names = {".qorignore"};
  // Depth 0 is the requested directory itself, accepted whatever its name, so a request aimed
  // directly at a skipped name still gets walked.
  options.filter = [](const ignore::Entry& e) {
    // The same names the inspections' diagnostics walk leaves out.
    return e.depth == 0 ||
           !ignore::dir_names::contains(ignore::dir_names::kDiagnosticsWalkSkipped, e.file_name());
  };
  Candidates out;
  ignore::Walker(dir, options).run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    fs::path p(e.path);
    if (manager::servers_for_file(p, servers.config).empty()) return true;
    // Tested before adding: exactly 200 served files give a full list that is not truncated, and
    // the 201st sets the flag and stops the walk.
    if (out.files.size() == kMaxDirectoryFiles) {
      out.truncated = true;
      return false;
    }
    out.files.push_back(std::move(p));
    return true;
  });
  return out;
}

// The candidates that one of their servers has not reported on.
std::vector<std::string> unchecked_files(const Servers& servers, const std::vector<fs::path>& candidates) {
  std::vector<std::string> unchecked;
  for (const auto& file : candidates) {
    for (const auto& def : manager::servers_for_file(file, servers.config)) {
      auto root = manager::workspace_root_for(def, file, servers.config);
      // An entry with no diagnostics counts as a report, and so does an old one. A definition
      // without a root, or a server that has never reported on the file, leaves it unchecked.
      if (!root || !servers.manager.diagnostics.has_entry(ServerKey{def.kind, *root}, file)) {
        unchecked.push_back(text::to_utf8_lossy(file.string()));
        break;
      }
    }
  }
  return unchecked;
}

}  // namespace

// Two layers of optional: the outer one is empty for an unknown text, the inner one for "all". So
// "all" gives a filter that holds nothing, while "fatal" gives no filter at all.
std::optional<SeverityFilter> parse_severity(const std::string& s) {
  if (s == "all") return SeverityFilter{};
  for (auto sev : {StoredSeverity::Error, StoredSeverity::Warning, StoredSeverity::Information, StoredSeverity::Hint})
    if (s == diagnostics::severity_name(sev)) return SeverityFilter{sev};
  return std::nullopt;
}

tl::expected<json, error::QorError> file_report(Servers& servers, const std::string& file, const SeverityFilter& filter,
                                                std::uint64_t wait_ms) {
  auto validated = servers.check(file);
  if (!validated) return tl::unexpected(std::move(validated.error()));
  const fs::path path = paths::canonical_or_same(*validated);

  auto clients = manager::ensure_clients_for_file(servers.manager, path, servers.config);
  std::vector<ServerUsage> usage;
  for (const auto& r : clients.records) usage.push_back({r.server_id, manager::describe_start_status(r.status), false});
  if (clients.records.empty()) {
    return json{{"diagnostics", json::array()},
                {"total", 0},
                {"files_with_errors", 0},
                {"complete", true},
                {"lsp_servers_used", json::array()},
                {"note", fmt::format("no LSP server is registered for '{}'", file)}};
  }
  // Servers are registered but none is running: the statuses say why, and "complete" is false
  // because nobody was asked.
  if (clients.server_keys.empty()) return build_result({}, usage, false, {}, false, {});

  // Must come before the pull: a push that arrives while it runs would otherwise be part of the
  // baseline and not count as new.
  const auto baseline = manager::diagnostic_servers_for_file(servers.manager, path);
  const std::vector<manager::ServerPullResult> outcomes = pull_outcomes(servers, path);
  apply_pull_statuses(usage, outcomes);
  const std::set<ServerKey> fresh = await_pushed(servers, path, clients.server_keys, baseline, outcomes, wait_ms);
  std::vector<StoredDiagnostic> found = reported(servers.manager, path, fresh, outcomes, filter);
  bool complete = true;
  const std::vector<std::string> pending = pending_servers(usage, fresh, complete);
  return build_result(std::move(found), usage, complete, {}, false, pending);
}

tl::expected<json, error::QorError> directory_report(Servers& servers, const std::string& directory,
                                                     const SeverityFilter& filter) {
  auto validated = servers.check(directory);
  if (!validated) return tl::unexpected(std::move(validated.error()));
  const fs::path dir = paths::canonical_or_same(*validated);
  auto& manager = servers.manager;

  std::vector<ServerKey> keys;
  // The keys are copied first because workspace_pull passes the manager on for changes, including
  // to reap_exited_server, and the loop must not depend on the live map.
  for (const auto& [key, client] : manager.clients) keys.push_back(key);
  bool pulls_ok = true;
  std::vector<ServerUsage> usage;
  for (const auto& key : keys) usage.push_back(workspace_pull(manager, key, pulls_ok));

  auto found = copy_kept(manager.diagnostics.diagnostics_under_dir(dir), filter);
  const Candidates candidates = candidate_files(servers, dir);
  const std::vector<std::string> unchecked = unchecked_files(servers, candidates.files);
  const bool complete = pulls_ok && !candidates.truncated && unchecked.empty();
  return build_result(std::move(found), usage, complete, unchecked, candidates.truncated, {});
}

// No server is asked, so "complete" is true by definition and the server list is empty.
json stored_report(const manager::LspManager& manager, const SeverityFilter& filter) {
  return build_result(copy_kept(manager.diagnostics.all_diagnostics(), filter), {}, true, {}, false, {});
}

json server_usage_json(const std::vector<ServerUsage>& servers) {
  json out = json::array();
  for (const auto& s : servers)
    out.push_back(json{{"server_id", s.server_id}, {"status", s.status}, {"scope", s.workspace ? "workspace" : "file"}});
  return out;
}

json build_result(std::vector<StoredDiagnostic> diagnostics, const std::vector<ServerUsage>& servers, bool complete,
                  const std::vector<std::string>& unchecked_files, bool walk_truncated,
                  const std::vector<std::string>& pending_servers) {
  lsp::diagnostics::sort_for_report(diagnostics);
  // Counts what the caller's filter left: a request for warnings only gives 0 here, and three
  // errors in one file count as 1.
  std::set<std::string> error_files;
  json list = json::array();
  for (const auto& d : diagnostics) {
    if (d.severity == StoredSeverity::Error) error_files.insert(d.file.string());
    list.push_back(lsp::diagnostics::diagnostic_report_json(d));
  }
  // `list.size()` has to stay ahead of the move; the braces evaluate left to right, so the count
  // is taken while the list is still filled.
  json out{{"total", list.size()},
           {"diagnostics", std::move(list)},
           {"files_with_errors", error_files.size()},
           {"complete", complete},
           {"lsp_servers_used", server_usage_json(servers)}};
  if (!unchecked_files.empty()) out["unchecked_files"] = unchecked_files;
  if (walk_truncated) out["walk_truncated"] = true;
  if (!pending_servers.empty()) out["pending_servers"] = pending_servers;
  return out;
}

}  // namespace qor::lsp::diagnostics_report
