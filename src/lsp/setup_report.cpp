/*
 * Builds a JSON report on how language servers are set up for one file. The path is checked and
 * made canonical, the matching servers are started, diagnostics are pulled from them, and only
 * then is the manager's diagnostics store read, so the report shows what the pull just brought in.
 * Each matching server is described by joining its definition with its start record from this call
 * and a separate lookup of its executable. A failed start or pull becomes part of the report or a
 * log line and does not end it.
 */
#include "lsp/setup_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "lsp/diagnostics.h"
#include "lsp/position.h"
#include "lsp/pull.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/text.h"

namespace qor::lsp::setup_report {

namespace fs = std::filesystem;
using diagnostics::StoredDiagnostic;
using nlohmann::json;

namespace {

// The log target stays the command's, so its filters and prefix are the ones the tool always had.
constexpr std::string_view kTarget = "qor::commands::lsp_inspect";

// A path may hold bytes that are not UTF-8, which nlohmann::json refuses to dump, so they are
// replaced before the text enters the report.
std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.string()); }
json optional_path(const std::optional<fs::path>& p) { return p ? json(path_text(*p)) : json(nullptr); }

// Keeps the case as written, so the report shows "RS" for "Main.RS" although the selection
// compares in lower case.
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  return text::is_valid_utf8(ext) ? ext : "";
}

std::string pull_status(const manager::LspManager& manager, const manager::ServerPullResult& r,
                        const fs::path& path) {
  using namespace manager;
  if (std::holds_alternative<PullFull>(r.outcome)) {
    // The count comes from the manager's store for this server and file, not from the pull's
    // outcome; a missing entry counts as 0.
    const auto* e = manager.diagnostics.entry(r.server, path);
    return fmt::format("full ({} diagnostics)", e ? e->diagnostics.size() : 0);
  }
  if (std::holds_alternative<PullUnchanged>(r.outcome)) return "unchanged";
  if (std::holds_alternative<PullPartial>(r.outcome)) return "partial_not_supported";
  if (std::holds_alternative<PullNoSupport>(r.outcome)) return "pull_not_supported";
  // The remaining alternative. std::get throws if the variant holds something else, so a new
  // outcome type needs its own test above this line.
  return "request_failed: " + std::get<PullFailed>(r.outcome).text;
}

bool regular_file(const fs::path& p) {
  // With the error_code overload a missing or unreadable path gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Where the report says a server's executable would come from.
std::pair<std::optional<fs::path>, std::string> locate_binary(const std::string& binary, const config::Config& cfg) {
  std::optional<fs::path> found;
  // With a project root the manager's own lookup is used. Without one, the extra directories are
  // tried in their configured order, the first regular file wins, and PATH is the last resort.
  if (cfg.project_root) {
    found = manager::find_local_binary(binary, cfg.project_root, cfg.lsp_paths_extra);
  } else {
    for (const auto& dir : cfg.lsp_paths_extra) {
      std::error_code ec;
      if (fs::is_directory(dir, ec) && regular_file(dir / binary)) {
        found = dir / binary;
        break;
      }
    }
    if (!found) found = process::find_executable_on_path(binary);
  }
  if (!found) return {std::nullopt, "not_found"};
  // The source is worked out from where the file lies, not from which search step found it. The
  // order decides overlaps: an extra directory inside the project's node_modules/.bin is reported
  // as "project_node_modules". What matches neither place is labelled "path".
  if (cfg.project_root && diagnostics::path_under(*found, *cfg.project_root / "node_modules" / ".bin"))
    return {found, "project_node_modules"};
  for (const auto& dir : cfg.lsp_paths_extra)
    if (diagnostics::path_under(*found, dir)) return {found, "lsp_paths_extra"};
  return {found, "path"};
}

json server_json(const manager::ServerDef& def, const std::vector<manager::ServerStartRecord>& records,
                 const fs::path& path, const config::Config& cfg) {
  using namespace manager;
  const std::string id = def.kind.id();
  const ServerStartRecord* attempt = nullptr;
  // Takes the first record with this id. With no record, the status stays "not_attempted".
  for (const auto& r : records)
    if (r.server_id == id) {
      attempt = &r;
      break;
    }
  auto [binary_path, source] = locate_binary(def.binary, cfg);
  std::optional<fs::path> root;
  std::string spawn = "not_attempted";
  // A started server reports the root from its key, the one it really runs in. Otherwise the root
  // is searched for from the file with the server's markers, so the report can name a workspace
  // even when the start failed.
  if (attempt && std::holds_alternative<StartedStatus>(attempt->status)) {
    root = std::get<StartedStatus>(attempt->status).key.root;
    spawn = "ok";
  } else {
    root = find_workspace_root(path, def.root_markers);
    if (attempt) {
      if (std::holds_alternative<NoRootMarker>(attempt->status)) spawn = "no_root_marker";
      else if (std::holds_alternative<BinaryNotInstalled>(attempt->status)) spawn = "binary_not_installed";
      else spawn = "spawn_failed: " + std::get<SpawnFailed>(attempt->status).reason;
    }
  }
  return json{{"args", def.args},
              {"binary_name", def.binary},
              {"binary_path", optional_path(binary_path)},
              {"binary_source", source},
              {"extensions", def.extensions},
              {"id", id},
              {"kind", id},
              {"name", def.name},
              {"root_markers", def.root_markers},
              {"spawn_status", spawn},
              {"workspace_root", optional_path(root)}};
}

}  // namespace

tl::expected<json, error::QorError> inspect_file(manager::LspManager& manager, const config::Config& cfg,
                                                 const paths::PathCheck& check, const std::string& file) {
  auto validated = check(file);
  if (!validated) return tl::unexpected(std::move(validated.error()));
  const fs::path path = paths::canonical_or_same(*validated);

  const auto defs = manager::servers_for_file(path, cfg);
  // Has to come before the pull, which needs running servers; its records also supply each
  // server's spawn status below.
  auto clients = manager::ensure_clients_for_file(manager, path, cfg);
  json pulls = json::array();
  if (!clients.server_keys.empty()) {
    if (auto pulled = manager::pull_file_diagnostics(manager, path, cfg)) {
      for (const auto& r : *pulled)
        pulls.push_back(json{{"server_id", r.server.kind.id()},
                             {"status", pull_status(manager, r, path)},
                             {"workspace_root", path_text(r.server.root)}});
    } else {
      // A failed pull is only logged: "pull_results" stays empty and the report goes on with the
      // diagnostics already stored.
      log::warn(kTarget, "[lsp_inspect] pull_file_diagnostics failed: {}", pulled.error().message());
    }
  }
  std::vector<StoredDiagnostic> stored;
  // Copies the entries, so that sorting for the report leaves the manager's store as it is.
  for (const auto* d : manager.diagnostics.diagnostics_for_file(path)) stored.push_back(*d);
  lsp::diagnostics::sort_for_report(stored);
  json diagnostics = json::array();
  for (const auto& d : stored) diagnostics.push_back(lsp::diagnostics::diagnostic_report_json(d));

  json servers = json::array();
  // Goes through all matching definitions, not just the running servers, so one that failed to
  // start still shows up with its reason.
  for (const auto& def : defs) servers.push_back(server_json(def, clients.records, path, cfg));
  json extra = json::array();
  for (const auto& d : cfg.lsp_paths_extra) extra.push_back(path_text(d));

  // Read before the array is moved into the result; a moved-from json is null and its size would
  // be 0.
  const std::size_t count = diagnostics.size();
  return json{{"diagnostics", std::move(diagnostics)},
              {"diagnostics_count", count},
              {"disabled_lsp", cfg.disabled_lsp},
              {"experimental_lsp_ty", cfg.experimental_lsp_ty},
              {"extension", extension_of(path)},
              {"file", path_text(path)},
              {"lsp_paths_extra", std::move(extra)},
              {"matching_servers", std::move(servers)},
              {"project_root", optional_path(cfg.project_root)},
              {"pull_results", std::move(pulls)}};
}

}  // namespace qor::lsp::setup_report
