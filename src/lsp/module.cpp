#include "lsp/module.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "lsp/post_edit.h"
#include "support/log.h"

namespace qor::lsp {
namespace fs = std::filesystem;

namespace {

// An edited tsconfig counts from the next status bar on.
bool is_tsconfig_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == "jsconfig.json" || (name.starts_with("tsconfig.") && name.ends_with(".json"));
}

// Servers do not report on a file that is gone, so what they said about it is dropped here: under
// the path, its canonical form and its canonical parent joined with its name.
bool drop_diagnostics_of_deleted_files(manager::LspManager& mgr, const std::set<fs::path>& changed) {
  auto& store = mgr.diagnostics;
  bool dropped = false;
  for (const auto& p : changed) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && fs::exists(p, ec)) continue;
    std::vector<fs::path> forms{p};
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (!ec && canonical != p) forms.push_back(canonical);
    if (p.has_parent_path()) {
      fs::path parent = fs::canonical(p.parent_path(), ec);
      if (!ec) {
        fs::path joined = parent / p.filename();
        if (std::find(forms.begin(), forms.end(), joined) == forms.end()) forms.push_back(joined);
      }
    }
    for (const auto& f : forms)
      if (store.invalidate_path(f)) dropped = true;
  }
  return dropped;
}

// Server requests and notifications are traced; an exited server changes the status.
bool trace_events(const std::vector<client::LspEvent>& events) {
  bool exited = false;
  for (const auto& ev : events) {
    if (const auto* r = std::get_if<client::EventServerRequest>(&ev)) {
      log::debug("qor", "[qor-lsp] request {} {} {} {} {}", r->server.kind.debug(), r->server.root.string(),
                 request_id_debug(r->id), r->method, r->params ? r->params->dump() : "null");
    } else if (const auto* n = std::get_if<client::EventNotification>(&ev)) {
      log::debug("qor", "[qor-lsp] notification {} {} {} {}", n->server.kind.debug(), n->server.root.string(), n->method,
                 n->params ? n->params->dump() : "null");
    } else if (const auto* x = std::get_if<client::EventExited>(&ev)) {
      log::info("qor", "exited {} {}", x->server.kind.debug(), x->server.root.string());
      exited = true;
    }
  }
  return exited;
}

}  // namespace

Module::Module(const config::Config& config, const std::optional<std::filesystem::path>& root)
    : child_registry(std::make_shared<manager::ChildRegistry>()),
      manager(std::make_unique<manager::LspManager>(child_registry)),
      edit_notices(manager.get(), config, root) {}

// A server that failed to start is tried again: the user may have installed or mended it.
void Module::configure(module::Env&, const module::ConfigureEvent&) {
  tsconfig_cache.clear();
  if (manager) manager->spawn_failures.clear();
}

// What the servers pushed since the last tick; a server that went away or new diagnostics change
// the status.
void Module::settle(module::Env&, module::TickReport& report) {
  if (!manager) return;
  auto drained = manager::drain_events(*manager);
  const bool exited = trace_events(drained.events);
  if (drained.diagnostics_changed || exited) report.status_changed = true;
}

bool Module::files_changed(module::Env&, const module::FileChanges& changes) {
  for (const auto& p : changes.paths) {
    if (is_tsconfig_name(p)) {
      tsconfig_cache.clear();
      break;
    }
  }
  return manager && drop_diagnostics_of_deleted_files(*manager, changes.paths);
}

void Module::status(const module::Env&, std::string_view, nlohmann::json& snapshot) const {
  snapshot["lsp_servers"] = manager ? manager->clients.size() : 0;
}

// Each server gets its "shutdown" request, one after the other, and the manager's tables empty.
void Module::shutdown(module::Env&) { manager::shutdown_all(*manager); }

std::optional<module::SignalTeardown> Module::signal_teardown() {
  return [children = child_registry](int sig) {
    const std::size_t killed = children ? children->kill_all() : 0;
    if (killed != 0) log::info("qor", "signal {}: killed {} LSP child process(es)", sig, killed);
  };
}

void Module::count_diagnostics(const std::optional<fs::path>& root, std::uint64_t& errors,
                               std::uint64_t& warnings) const {
  using diagnostics::StoredSeverity;
  auto count = [&](const diagnostics::StoredDiagnostic& d) {
    if (d.severity == StoredSeverity::Error) ++errors;
    if (d.severity == StoredSeverity::Warning) ++warnings;
  };
  const auto all = manager->diagnostics.all_diagnostics();
  if (!root) {
    for (const auto* d : all) count(*d);
    return;
  }
  auto key = [](const diagnostics::StoredDiagnostic& d) {
    return std::tuple(diagnostics::normal_components(d.file).native(), d.line, d.column, d.end_line, d.end_column,
                      d.severity, d.message, d.source);
  };
  std::set<decltype(key(*all.front()))> seen;
  std::map<fs::path, bool, diagnostics::PathLess> excluded;
  for (const auto* d : all) {
    if (!diagnostics::path_under(d->file, *root)) continue;
    auto ex = excluded.find(d->file);
    if (ex == excluded.end())
      ex = excluded.emplace(d->file, tsconfig_membership::is_excluded_by_tsconfig(tsconfig_cache, d->file)).first;
    if (ex->second || !seen.insert(key(*d)).second) continue;
    count(*d);
  }
}

}  // namespace qor::lsp
