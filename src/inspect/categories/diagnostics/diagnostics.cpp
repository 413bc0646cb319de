#include "inspect/categories/diagnostics/diagnostics.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "ignore/dir_names.h"
#include "ignore/walk.h"
#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/post_edit.h"
#include "lsp/pull.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::inspect::diagnostics_category {

namespace fs = std::filesystem;
using lsp::diagnostics::DiagnosticsStore;
using lsp::manager::LspManager;
using lsp::manager::ServerKey;
using lsp::tsconfig_membership::TsconfigCache;

namespace {

constexpr std::string_view kTarget = "qor::inspect::diagnostics_category";

using Clock = std::chrono::steady_clock;

bool is_file_root(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Keeps the items whose file `keep` accepts, deciding once for each run of items of one file (the
// store yields them grouped by file), so a large store costs a decision per file, not per item.
template <class Keep>
void copy_kept(const std::vector<const StoredDiagnostic*>& found, Keep keep, std::vector<StoredDiagnostic>& out) {
  const fs::path* last = nullptr;
  bool kept = false;
  for (const StoredDiagnostic* d : found) {
    if (!last || last->native() != d->file.native()) {
      last = &d->file;
      kept = keep(d->file);
    }
    if (kept) out.push_back(*d);
  }
}

bool excluded_by_tsconfig(TsconfigCache& cache, const fs::path& file) {
  return lsp::tsconfig_membership::is_excluded_by_tsconfig(cache, file);
}

// Component by component: "a/b" before "a.b", whatever the bytes of '/' and '.' say.
struct PathOrder {
  bool operator()(const fs::path& a, const fs::path& b) const {
    return lsp::diagnostics::normal_components(a).compare(lsp::diagnostics::normal_components(b)) < 0;
  }
};

ignore::WalkOptions walk_options() {
  ignore::WalkOptions options;
  options.rules.custom_names = {".qorignore"};
  // The root itself was named by the caller; only what lies below it is judged by name.
  options.filter = [](const ignore::Entry& e) { return e.depth == 0 || walk_filter(e.file_name()); };
  return options;
}

bool push_fallback_reason(const std::string& reason) {
  return reason == lsp::manager::kNoCacheForUnchanged ||
         reason.rfind(lsp::manager::kPullRejectedPrefix.substr(0, lsp::manager::kPullRejectedPrefix.size() - 1), 0) == 0;
}

// Sorts one pull's answers into ran, pending and to-be-waited-for, client by client.
void take_pull_results(const std::vector<ServerKey>& keys, const std::vector<lsp::manager::ServerPullResult>& results,
                       DiagnosticsCategoryResult& out, std::vector<ServerKey>& push_list) {
  using namespace lsp::manager;
  for (const auto& key : keys) {
    auto r = std::find_if(results.begin(), results.end(), [&](const ServerPullResult& x) { return x.server == key; });
    if (r == results.end()) {
      out.servers_pending.insert(server_id(key.kind));
      continue;
    }
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, PullFull> || std::is_same_v<O, PullUnchanged>) {
            out.server_ran = true;
          } else if constexpr (std::is_same_v<O, PullPartial>) {
            out.servers_pending.insert(server_id(key.kind));
          } else if constexpr (std::is_same_v<O, PullNoSupport>) {
            push_list.push_back(key);
          } else {
            if (push_fallback_reason(o.text)) push_list.push_back(key);
            else out.servers_pending.insert(server_id(key.kind));
          }
        },
        r->outcome);
  }
}

// A push-only server of one file, its answer judged once the run's wait is over.
struct AwaitedPush {
  fs::path file;
  ServerKey server;
  std::optional<std::uint64_t> baseline;  // the server's publish counter for the file before the pull
};

bool current(const LspManager& manager, const AwaitedPush& a) {
  return lsp::manager::has_current_diagnostics(manager, a.file, a.server, a.baseline);
}

// A server may publish several times for one text (a quick pass, then the full check) and says
// nothing about which publish is its last. A current entry is its settled answer only when the
// server had the text before this run began: a run that gave it the text waits the budget out.
bool settled_before(const LspManager& manager, const AwaitedPush& a, std::uint64_t run_start) {
  const auto* open = lsp::manager::open_document(manager, a.server, a.file);
  return current(manager, a) && (!open || open->sent_at < run_start);
}

// Applies events until the deadline, or until every awaited server is gone.
void wait_for_pushes(LspManager& manager, const std::vector<AwaitedPush>& awaited, Clock::time_point deadline) {
  auto running = [&] {
    return std::any_of(awaited.begin(), awaited.end(), [&](const AwaitedPush& a) { return manager.clients.count(a.server); });
  };
  lsp::manager::drain_events(manager);
  while (running()) {
    std::optional<lsp::client::LspEvent> ev;
    if (manager.event_receiver.recv_until(deadline, ev) != RecvStatus::Value) return;
    lsp::manager::handle_publish_diagnostics(manager, *ev);
  }
}

// Starts and pulls the file's servers; the ones that only push join `awaited`.
void handle_file(LspManager& manager, const config::Config& config, const fs::path& candidate,
                 DiagnosticsCategoryResult& out, std::vector<AwaitedPush>& awaited) {
  using namespace lsp::manager;
  const fs::path path = paths::canonical_or_same(candidate);
  const ClientsForFile clients = ensure_clients_for_file(manager, path, config);
  bool only_missing_roots = true;
  for (const auto& rec : clients.records) {
    if (std::holds_alternative<BinaryNotInstalled>(rec.status) || std::holds_alternative<SpawnFailed>(rec.status))
      out.servers_not_installed.insert(rec.server_id);
    only_missing_roots = only_missing_roots && std::holds_alternative<NoRootMarker>(rec.status);
  }
  const auto& keys = clients.server_keys;
  if (keys.empty()) {
    if (only_missing_roots) ++out.files_without_server;
    return;
  }

  // Taken before the pull, so that a push counts only when it came after the text was sent.
  const auto baseline = diagnostic_servers_for_file(manager, path);
  std::vector<ServerKey> push_list;
  auto pulled = pull_file_diagnostics(manager, path, config);
  if (!pulled) {
    log::warn(kTarget, "[inspect:diagnostics] pull_file_diagnostics failed for {}: {}", path.string(),
              pulled.error().message());
    for (const auto& key : keys) out.servers_pending.insert(server_id(key.kind));
    return;
  }
  take_pull_results(keys, *pulled, out, push_list);
  for (const auto& key : push_list) {
    auto b = baseline.find(key);
    awaited.push_back({path, key, b == baseline.end() ? std::nullopt : std::optional(b->second)});
  }
}

// Every candidate goes to its servers before the first wait: a server that pushes checks its open
// documents together, so the per-file waits find most answers already published instead of
// paying the server's delay once per file. What fails here fails again, and is recorded, in
// handle_file.
void give_servers_the_files(LspManager& manager, const config::Config& config, const std::vector<fs::path>& files,
                            Clock::time_point deadline) {
  for (const auto& file : files) {
    if (Clock::now() >= deadline) return;
    (void)lsp::manager::ensure_file_open(manager, file, config);
  }
}

const char* const kSeverityKeys[] = {"errors", "warnings", "info", "hints"};

}  // namespace

// Files named in the scope count whatever the set holds; walked files stop the whole phase at the
// first one found once the set holds the cap. The walker lists every directory in byte order of names, so which files
// make the cap does not depend on the file system.
CandidateFiles candidate_files(const std::vector<fs::path>& roots, const config::Config& config,
                               TsconfigCache& tsconfig_cache) {
  std::set<fs::path, PathOrder> files;
  CandidateFiles out;
  const ignore::WalkOptions options = walk_options();
  for (const auto& root : roots) {
    if (out.truncated) break;
    if (is_file_root(root)) {
      if (excluded_by_tsconfig(tsconfig_cache, root)) continue;
      if (lsp::manager::servers_for_file(root, config).empty()) ++out.without_server;
      else files.insert(paths::canonical_or_same(root));
      continue;
    }
    // A missing or unreadable root yields nothing: walk errors are skipped.
    ignore::Walker(root, options).run([&](const ignore::Entry& e) {
      if (e.type != ignore::FileType::File) return true;
      const fs::path path(e.path);
      if (excluded_by_tsconfig(tsconfig_cache, path) || lsp::manager::servers_for_file(path, config).empty())
        return true;
      fs::path candidate = paths::canonical_or_same(path);
      if (files.count(candidate)) return true;
      // Cut only when a file is left out: a scope of exactly the cap is whole.
      if (files.size() >= kMaxCandidateFiles) {
        out.truncated = true;
        return false;
      }
      files.insert(std::move(candidate));
      return true;
    });
  }
  out.files.assign(files.begin(), files.end());
  return out;
}

bool walk_filter(std::string_view entry_name) {
  return !ignore::dir_names::contains(ignore::dir_names::kDiagnosticsWalkSkipped, entry_name);
}

std::string server_id(const lsp::manager::ServerKind& kind) { return kind.id(); }

void sort_and_dedup(std::vector<StoredDiagnostic>& items) {
  using lsp::diagnostics::severity_name;
  auto fields = [](const StoredDiagnostic& d) {
    return std::make_tuple(d.line, d.column, d.end_line, d.end_column, std::string_view(severity_name(d.severity)),
                           std::string_view(d.message), d.source.has_value(),
                           d.source ? std::string_view(*d.source) : std::string_view());
  };
  // Files are ranked once each (items come grouped by file), so the sort compares integers where
  // it would otherwise split two paths into components at every comparison.
  std::vector<fs::path> files;
  std::vector<std::uint32_t> file_of(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == 0 || items[i].file.native() != items[i - 1].file.native())
      files.push_back(lsp::diagnostics::normal_components(items[i].file));
    file_of[i] = static_cast<std::uint32_t>(files.size() - 1);
  }
  std::vector<std::uint32_t> by_path(files.size());
  for (std::uint32_t f = 0; f < by_path.size(); ++f) by_path[f] = f;
  std::sort(by_path.begin(), by_path.end(), [&](std::uint32_t a, std::uint32_t b) { return files[a].compare(files[b]) < 0; });
  // Equal paths (one file named twice) share a rank.
  std::vector<std::uint32_t> rank(files.size());
  for (std::size_t k = 0; k < by_path.size(); ++k)
    rank[by_path[k]] = k > 0 && files[by_path[k]] == files[by_path[k - 1]] ? rank[by_path[k - 1]]
                                                                            : static_cast<std::uint32_t>(k);

  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rank[file_of[a]] != rank[file_of[b]]) return rank[file_of[a]] < rank[file_of[b]];
    return fields(items[a]) < fields(items[b]);
  });
  std::vector<StoredDiagnostic> out;
  out.reserve(items.size());
  std::optional<std::uint32_t> kept_rank;
  for (std::size_t i : order) {
    if (kept_rank == rank[file_of[i]] && fields(out.back()) == fields(items[i])) continue;
    out.push_back(std::move(items[i]));
    kept_rank = rank[file_of[i]];
  }
  items = std::move(out);
}

std::vector<StoredDiagnostic> scoped_stored_diagnostics(const std::vector<fs::path>& roots,
                                                        const std::vector<fs::path>& scope, const fs::path& project_root,
                                                        TsconfigCache& tsconfig_cache, const DiagnosticsStore& store) {
  using lsp::diagnostics::path_under;
  // Stored files are canonical; so must be what they are tested against.
  const fs::path root = paths::canonical_or_same(project_root);
  std::vector<fs::path> scope_paths;
  for (const auto& s : scope) scope_paths.push_back(paths::canonical_or_same(s));
  auto keep = [&](const fs::path& file) {
    if (!scope_paths.empty() &&
        std::none_of(scope_paths.begin(), scope_paths.end(), [&](const fs::path& s) { return path_under(file, s); }))
      return false;
    return path_under(file, root) && !excluded_by_tsconfig(tsconfig_cache, file);
  };
  std::vector<StoredDiagnostic> out;
  for (const auto& r : roots)
    copy_kept(is_file_root(r) ? store.diagnostics_for_file(r) : store.diagnostics_under_dir(r), keep, out);
  return out;
}

DiagnosticsCategoryResult run_diagnostics_category(LspManager& manager, const config::Config& config,
                                                   const fs::path& project_root, const std::vector<fs::path>& scope) {
  const Clock::time_point deadline = Clock::now() + kBudget;
  const std::uint64_t run_start = manager.diagnostics.generation();
  TsconfigCache tsconfig_cache;
  const std::vector<fs::path> roots = scope.empty() ? std::vector<fs::path>{project_root} : scope;

  DiagnosticsCategoryResult out;
  const CandidateFiles candidates = candidate_files(roots, config, tsconfig_cache);
  out.files_without_server = candidates.without_server;
  out.truncated = candidates.truncated;
  give_servers_the_files(manager, config, candidates.files, deadline);
  std::vector<AwaitedPush> awaited;
  // A file's servers are asked once per run; a server may end both pending (for one file) and ran
  // (for another).
  for (const auto& file : candidates.files) {
    if (Clock::now() >= deadline) {
      out.truncated = true;
      break;
    }
    handle_file(manager, config, file, out, awaited);
  }
  lsp::manager::drain_events(manager);
  const bool wait = std::any_of(awaited.begin(), awaited.end(),
                                [&](const AwaitedPush& a) { return !settled_before(manager, a, run_start); });
  if (wait) wait_for_pushes(manager, awaited, deadline);
  for (const auto& a : awaited) {
    if (current(manager, a)) out.server_ran = true;
    else out.servers_pending.insert(server_id(a.server.kind));
  }
  // Read after every pull and wait: items stored earlier for files this run did not reach count.
  out.items = scoped_stored_diagnostics(roots, scope, project_root, tsconfig_cache, manager.diagnostics);
  sort_and_dedup(out.items);
  return out;
}

DiagnosticsCategoryResult stored_diagnostics_category(LspManager& manager, const fs::path& project_root) {
  lsp::manager::drain_events(manager);
  DiagnosticsCategoryResult out;
  out.server_ran = manager.diagnostics.size() > 0;
  if (!out.server_ran)
    for (const auto& [key, client] : manager.clients) out.servers_pending.insert(server_id(key.kind));
  const fs::path root = paths::canonical_or_same(project_root);
  TsconfigCache tsconfig_cache;
  const auto found = manager.diagnostics.all_diagnostics();
  out.items.reserve(found.size());
  copy_kept(
      found,
      [&](const fs::path& file) {
        return lsp::diagnostics::path_under(file, root) && !excluded_by_tsconfig(tsconfig_cache, file);
      },
      out.items);
  sort_and_dedup(out.items);
  return out;
}

bool is_complete(const DiagnosticsCategoryResult& r) {
  return r.server_ran && r.servers_pending.empty() && r.servers_not_installed.empty() && !r.truncated;
}

std::string_view section_status(const DiagnosticsCategoryResult& r) {
  if (is_complete(r)) return {};
  if (!r.servers_pending.empty() || !r.servers_not_installed.empty() || r.truncated)
    return r.truncated || !r.servers_not_installed.empty() ? "incomplete" : "pending";
  // Nothing pending, missing or cut, yet no server ran.
  return r.files_without_server > 0 ? "no_server" : "pending";
}

nlohmann::json section_json(const DiagnosticsCategoryResult& r, const fs::path& project_root) {
  using nlohmann::json;
  const fs::path root = paths::canonical_or_same(project_root);
  std::uint64_t counts[4] = {0, 0, 0, 0};
  json items = json::array();
  for (const auto& d : r.items) {
    ++counts[static_cast<std::size_t>(d.severity) & 3];
    auto rel = paths::relative_below(d.file, root);
    std::string file = text::to_utf8_lossy((rel ? *rel : d.file).string());
    std::replace(file.begin(), file.end(), '\\', '/');
    items.push_back(json{{"file", std::move(file)},
                         {"line", d.line},
                         {"column", d.column},
                         {"severity", lsp::diagnostics::severity_name(d.severity)},
                         {"message", d.message},
                         {"source", d.source.value_or("lsp")}});
  }
  json out = json::object();
  for (std::size_t i = 0; i < 4; ++i) out[kSeverityKeys[i]] = counts[i];
  const std::string_view status = section_status(r);
  out["complete"] = status.empty();
  out["status"] = status.empty() ? json(nullptr) : json(std::string(status));
  out["server_ran"] = r.server_ran;
  out["servers_pending"] = r.servers_pending;
  out["servers_not_installed"] = r.servers_not_installed;
  out["files_without_server"] = r.files_without_server;
  out["items"] = std::move(items);
  return out;
}

}  // namespace qor::inspect::diagnostics_category
