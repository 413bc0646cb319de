// The dead-code category: the exported symbols that nothing in the project reaches. From the
// liveness roots (entry-point code and the conventional entry names), liveness follows recorded
// calls and, once a file holds a live symbol, everything that file imports by name or through a
// namespace. An export the pass does not reach is dead unless its file is a package entry point,
// its member name is called through dispatch somewhere, or it is a type that some file names.
// Exports of fixture files are never reported, though their calls and imports count.
//
// `scan` runs one job on an inspection worker: the lookup tables once, the per-file step spread
// over the pool (every file parsed once, then resolved), the aggregate on the job's thread.
// `aggregate` works on stored rows alone, so the manager can rebuild a report from its cache.
// Without a call-graph snapshot no analysis is possible: the report says so instead.
//
// No state between calls; nothing shared but the pool and the read-only snapshot.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "inspect/cache/cache.h"
#include "inspect/run/job.h"
#include "inspect/run/outcome.h"
#include "inspect/scanners/shared.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::scanners::dead_code {

// The last non-empty piece of `name` split at '.', ':' and '#' (Parser::parse, Parser.parse and
// Widget#render give the method); the whole name when every piece is empty.
std::string_view member_name(std::string_view name);

// The report over contribution rows. `entry_point_files` are display paths; `entries_by_name`
// says no manifest named them, and then the top-level code of every file that no other file
// imports is a root. The top-level code of test files always is; "assumed_roots" names those
// assumptions when they were made. With `cap`, at most 100 items are listed ("count" and
// "by_language" cover every one). Unreadable rows count in "scanned_files" only. Only the
// languages dead code analyses (skipped_language.h) give findings; the others among the rows'
// files are named in "languages_skipped". A Go file's exports are judged by the names its
// directory reads (go_liveness.h), not by calls.
nlohmann::json aggregate(std::span<const manager::FileContribution> rows, const std::set<std::string>& entry_point_files,
                         bool entries_by_name, const ManifestEntryPoints& manifest_entry_points, bool cap);

// The report of a run without call graph: no finding count (nothing was analysed), the number of
// files and the limit they went past.
nlohmann::json callgraph_unavailable_report(std::uint64_t scanned_files, std::uint64_t max_callgraph_files);

// Whether `report` is the report of a run without call graph.
bool is_callgraph_unavailable_report(const nlohmann::json& report);

// Whether `report` was made under a limit that no longer holds: a report without call graph made
// under a limit other than `max_callgraph_files` (the project may be admitted now), or a report
// with one over more files than `max_callgraph_files` admits.
bool made_under_another_limit(const nlohmann::json& report, std::uint64_t max_callgraph_files);

// The whole category run for `job`, one row per listed file in list order. Without a snapshot the
// rows hold only the files' stamps, so that the outcome is stored as current like any other, and
// the report is the unavailable one; otherwise the rows hold the files' evidence and the report is
// capped. Always completed.
manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool);

}  // namespace qor::inspect::scanners::dead_code
