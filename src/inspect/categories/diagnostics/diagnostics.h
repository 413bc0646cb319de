// The diagnostics category of inspections: what the project's language servers report for the
// inspected paths, and an honest account of which servers answered, which are still pending and
// which could not start.
//
// Two roads give one result. The on-demand road (`run_diagnostics_category`) finds the scope's
// files that a server serves (at most kMaxCandidateFiles walked files), starts their servers and
// gives them every file, then pulls each file's diagnostics. A server that cannot be pulled only
// pushes, and may publish several times for one text without saying which is its last: unless it
// had every text before the run began and has published for it, the run waits until kBudget ends,
// then counts the server's current publish as its answer and the server as pending without one.
// It reports every stored diagnostic in the scope, including ones stored earlier for files the run
// did not reach. The stored road (`stored_diagnostics_category`) starts
// and pulls nothing: it reports what the store already holds under the project root.
//
// It does not read the inspect command's parameters, nor write the rest of the report.
//
// Main thread only: both roads drive the language-server manager, whose clients and store belong
// to the main thread. The on-demand road blocks it: each file is started and pulled under the
// client's own time-outs, and the wait for pushed diagnostics ends at the budget's deadline, so a
// run can exceed the budget by one call already under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "lsp/diagnostics.h"
#include "lsp/manager.h"
#include "lsp/servers.h"
#include "lsp/tsconfig_membership.h"

namespace qor::inspect::diagnostics_category {

using lsp::diagnostics::StoredDiagnostic;

// Walked files handled per run; files named in the scope come on top.
inline constexpr std::size_t kMaxCandidateFiles = 200;
// From the start of a run to the point where no further file is begun and no wait goes on.
inline constexpr std::chrono::seconds kBudget{8};

struct DiagnosticsCategoryResult {
  std::vector<StoredDiagnostic> items;  // sorted, without duplicates (sort_and_dedup)
  // Servers whose diagnostics for some file of the run were not obtained.
  std::set<std::string> servers_pending;
  // Servers that could not start for some file: binary missing or spawn failed.
  std::set<std::string> servers_not_installed;
  // Files no server could serve (on demand: named in the scope without a server, or every server
  // of the file lacking a root marker).
  std::uint64_t files_without_server = 0;
  // Some server delivered diagnostics for a file of the run (stored road: the store holds any).
  bool server_ran = false;
  // The candidates were cut at kMaxCandidateFiles, or the budget ended before every file.
  bool truncated = false;
};

// False for an entry, file or directory, named in ignore::dir_names::kDiagnosticsWalkSkipped (".git",
// "dist", "build", ".next", "target", ".turbo", "node_modules"): build output and dependencies hold
// no diagnostics worth asking for.
bool walk_filter(std::string_view entry_name);

// The name of a server kind in the section: "typescript", "clangd", ...; a custom server's own id.
std::string server_id(const lsp::manager::ServerKind& kind);

// Sorts by file (component by component), line, column, end line, end column, severity name in
// byte order ("error" < "hint" < "information" < "warning"), message, source (absent first), then
// drops each item equal to the one kept before it on all of these. The code is not compared.
void sort_and_dedup(std::vector<StoredDiagnostic>& items);

// The stored diagnostics in the scope, root by root: a root that is a regular file gives that
// file's diagnostics, any other root those of every file under it. An item passes when its file
// lies under some scope path (when the scope is not empty), under the project root, and is not
// left out by its tsconfig.json. Overlapping roots give an item once per root.
std::vector<StoredDiagnostic> scoped_stored_diagnostics(const std::vector<std::filesystem::path>& roots,
                                                        const std::vector<std::filesystem::path>& scope,
                                                        const std::filesystem::path& project_root,
                                                        lsp::tsconfig_membership::TsconfigCache& tsconfig_cache,
                                                        const lsp::diagnostics::DiagnosticsStore& store);

struct CandidateFiles {
  std::vector<std::filesystem::path> files;  // canonical where possible, in path order (component by component)
  std::uint64_t without_server = 0;         // files named in the scope that no server serves
  bool truncated = false;                   // a walked file was left out at kMaxCandidateFiles
};

// The files an on-demand run handles: each file root that its tsconfig.json keeps and a server
// serves, then, root by root, the served and kept files of a gitignore-aware walk (hidden entries,
// .qorignore and walk_filter's names left out, links not followed) until a served file is found
// while the set already holds kMaxCandidateFiles. A root that does not exist gives nothing.
CandidateFiles candidate_files(const std::vector<std::filesystem::path>& roots, const config::Config& config,
                               lsp::tsconfig_membership::TsconfigCache& tsconfig_cache);

// The on-demand road. `scope` holds files or directories as the command resolved them; empty
// stands for the project root. Never fails: a failure becomes part of the result and the log.
// Clients it starts keep running and what it pulls stays in the store.
DiagnosticsCategoryResult run_diagnostics_category(lsp::manager::LspManager& manager, const config::Config& config,
                                                   const std::filesystem::path& project_root,
                                                   const std::vector<std::filesystem::path>& scope);

// The stored road: queued events applied first, then everything stored under the project root.
// With an empty store every running client is pending.
DiagnosticsCategoryResult stored_diagnostics_category(lsp::manager::LspManager& manager,
                                                      const std::filesystem::path& project_root);

// Every server ran, none is pending or missing, and nothing was cut.
bool is_complete(const DiagnosticsCategoryResult& result);
// Why the section is not complete: "incomplete", "pending" or "no_server"; empty when complete.
std::string_view section_status(const DiagnosticsCategoryResult& result);

// The section object: counts by severity, "complete", "status" (null when complete), the server
// lists and every item with its file relative to `project_root` ('/' separators).
nlohmann::json section_json(const DiagnosticsCategoryResult& result, const std::filesystem::path& project_root);

}  // namespace qor::inspect::diagnostics_category
