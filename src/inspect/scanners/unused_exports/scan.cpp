/*
 * Finds exported symbols that no scanned file imports and builds a JSON report of them. Fresh
 * per-file results and stored contribution records take separate ways in, but both are reduced to
 * the same lists of files and imports, matched by one function and laid out by another. The match
 * lists hold views and spans into the caller's data, so that data must stay in place until the
 * report is built. A full scan collects entry points first, because both the per-file work and the
 * report depend on them.
 */
#include "inspect/scanners/unused_exports/scan.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "callgraph/entry_points.h"
#include "callgraph/resolution_cache.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::unused_exports {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One file as the match sees it, whichever form its paths come in.
struct MatchFile {
  // Compared byte for byte with `MatchImport::target`, so both must be built the same way: through
  // `path_key` for fresh results, or as the recorded string for stored ones.
  std::string key;
  std::string_view display;
  bool reportable = true;  // false for entry points and fixtures
  std::span<const ExportContribution> exports;
};

struct MatchImport {
  std::string target;  // key of the imported file
  std::span<const std::string> names;
};

struct Findings {
  std::vector<json> unused;
  std::vector<json> uncertain;  // at most the cap the caller gives
  // Kept apart from the vector, which `report` moves out before it writes the count.
  std::size_t unused_count = 0;
  std::size_t uncertain_count = 0;
};

json item(const MatchFile& file, const ExportContribution& e) {
  return {{"file", file.display}, {"kind", e.kind}, {"line", e.line}, {"symbol", e.symbol}};
}

// An export is dropped when its file and name are imported anywhere, uncertain when its file is
// only taken by "*", and unused otherwise. If a file exports f and g and others import f and "*"
// from it, f is dropped and g is uncertain.
Findings match(std::span<const MatchFile> files, std::span<const MatchImport> imports,
               std::optional<std::size_t> uncertain_cap) {
  // Both sets view strings owned by `imports`, which must not change while they are in use.
  std::set<std::pair<std::string_view, std::string_view>> imported;  // (file key, name)
  std::set<std::string_view> wildcard;                                // file keys taken by "*"
  for (const MatchImport& i : imports) {
    for (const std::string& name : i.names) {
      if (name == "*") {
        wildcard.insert(i.target);
      } else {
        imported.emplace(i.target, name);
      }
    }
  }
  Findings out;
  for (const MatchFile& file : files) {
    // Only the file's own exports are passed over. Its imports were already counted above, so a
    // symbol used by nothing but a fixture is not called unused.
    if (!file.reportable) continue;
    const bool taken_whole = wildcard.contains(file.key);
    for (const ExportContribution& e : file.exports) {
      // Tested before the wildcard, so an explicit import settles the matter even when another
      // file takes everything.
      if (imported.contains({file.key, e.symbol})) continue;
      if (taken_whole) {
        ++out.uncertain_count;
        // The cap limits the listed entries, not the count: with a cap of 2 and five such exports,
        // two are listed and the count is 5.
        if (!uncertain_cap || out.uncertain.size() < *uncertain_cap) {
          json entry = item(file, e);
          entry["reason"] = "wildcard_import";
          out.uncertain.push_back(std::move(entry));
        }
      } else {
        ++out.unused_count;
        out.unused.push_back(item(file, e));
      }
    }
  }
  return out;
}

// `cap` governs the unused items alone; the uncertain ones arrive already limited by `match`.
json report(const fs::path& root, Findings findings, std::size_t scanned_files,
            const std::set<std::string>& languages_skipped, const std::vector<std::string>& warnings, bool cap) {
  const ManifestEntryPoints entry_points = manifest_entry_points(root);
  std::vector<json> items = sort_and_cap_items(std::move(findings.unused), entry_points, cap);
  json out = {
      {"count", findings.unused_count},
      {"drill_down_capped", cap && findings.unused_count > kItemCap},
      {"languages_skipped", json(languages_skipped)},
      {"scanned_files", scanned_files},
      {"top", sample_items(items)},
      {"uncertain_count", findings.uncertain_count},
      {"uncertain_items", json(std::move(findings.uncertain))},
  };
  // Moved only after `sample_items` has read the list for "top".
  out["items"] = json(std::move(items));
  if (!warnings.empty()) {
    std::string note;
    for (const std::string& w : warnings) {
      if (!note.empty()) note += "; ";
      note += w;
    }
    out["note"] = std::move(note);
  }
  return out;
}

// A path as the match compares it: component by component, so repeated separators, a trailing
// separator and "." components make no difference.
std::string path_key(const fs::path& path) {
  std::string key;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // ".." components are kept as they are, so "a/../b" and "b" give different keys.
    if (text.empty() || text == ".") continue;
    // The root component is itself "/", hence the check: "/a//b/./c/" becomes "/", "/a", "/a/b"
    // and then "/a/b/c", never "//a".
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
  }
  return key;
}

}  // namespace

// Files that yield no result are left out, so the returned list can be shorter than `files`, and
// "scanned_files" counts only what remains.
std::vector<FileResult> file_results(const fs::path& root, const callgraph::EntryPointFiles& entry_points,
                                     const std::vector<fs::path>& files, worker_pool::WorkerPool& pool) {
  const ProjectRoot project = ProjectRoot::of(root);
  // One run's file-system answers, shared by every worker: a manifest or a directory many files
  // import from is read once.
  callgraph::ProbeCache probes;
  std::vector<std::optional<FileResult>> computed = pool.parallel_map(files.size(), [&](std::size_t i) {
    const callgraph::ProbeScope scope(probes);
    return file_result(project, entry_points, files[i]);
  });
  std::vector<FileResult> out;
  out.reserve(computed.size());
  for (std::optional<FileResult>& r : computed) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

json report_for_results(const fs::path& root, std::span<const FileResult> results,
                        const callgraph::EntryPointFiles& entry_points) {
  std::vector<MatchFile> files;
  std::vector<MatchImport> imports;
  std::set<std::string> languages;
  files.reserve(results.size());
  for (const FileResult& r : results) {
    const bool reportable =
        !callgraph::path_set_contains(entry_points.entry_files, r.row.path) && !is_fixture_path(r.display);
    files.push_back({path_key(r.row.path), r.display, reportable, r.exports});
    for (const ImportEntry& i : r.imports) {
      // An unresolved import names no file, so it cannot mark any export as used.
      if (i.resolved) imports.push_back({path_key(*i.resolved), i.names});
    }
    if (r.skipped_language) languages.insert(*r.skipped_language);
  }
  return report(root, match(files, imports, kUncertainItemCap), results.size(), languages, entry_points.warnings,
                /*cap=*/true);
}

// Does the same match from stored records. The recorded file string serves as both key and display
// path, without `path_key`, so `resolved_file` has to be spelled exactly like the target's `file`.
json aggregate(const fs::path& root, std::span<const UnusedExportsContribution> records,
               const std::set<std::string>& entry_point_display_paths, const std::vector<std::string>& warnings,
               const std::set<std::string>& languages_skipped, bool cap) {
  std::vector<MatchFile> files;
  std::vector<MatchImport> imports;
  files.reserve(records.size());
  for (const UnusedExportsContribution& r : records) {
    const bool reportable = !entry_point_display_paths.contains(r.file) && !is_fixture_path(r.file);
    files.push_back({r.file, r.file, reportable, r.exports});
    for (const ImportContribution& i : r.imports) {
      if (i.resolved_file) imports.push_back({*i.resolved_file, i.named});
    }
  }
  // Left empty when `cap` is false, which makes `match` list every uncertain export.
  std::optional<std::size_t> uncertain_cap;
  if (cap) uncertain_cap = kUncertainItemCap;
  return report(root, match(files, imports, uncertain_cap), records.size(), languages_skipped, warnings, cap);
}

manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  std::vector<FileResult> results = file_results(job.project_root, entry_points, job.files, pool);
  manager::CategoryRunOutput output;
  // Must come before the loop below, which moves each row, path included, out of `results`.
  output.report = report_for_results(job.project_root, results, entry_points);
  output.files.reserve(results.size());
  output.contributions.reserve(results.size());
  for (FileResult& r : results) {
    // The path is copied before the next statement moves the row that holds it.
    output.files.push_back(r.row.path);
    output.contributions.push_back(std::move(r.row));
  }
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  return manager::completed_category_outcome(job, std::move(output),
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace qor::inspect::scanners::unused_exports
