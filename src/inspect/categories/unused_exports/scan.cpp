/*
 * Finds exports that no import names by set lookup and turns the answer into a JSON report. A run
 * goes from entry points to per-file results computed on the pool; fresh results and stored
 * records are then reduced to the same two lists, matched and reported. The two routes differ in
 * their file keys: fresh results use a normalised path, stored records their display path as it
 * stands. The match lists hold views into the results or records, so those must stay alive and
 * unmoved until the report is built.
 */
#include "inspect/categories/unused_exports/scan.h"

#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "callgraph/entry_points.h"
#include "callgraph/resolution_cache.h"
#include "inspect/scanners/skipped_language.h"
#include "parser/languages.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::unused_exports {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One file as the match sees it, whichever form its paths come in.
struct MatchFile {
  std::string key;
  std::string_view display;
  bool reportable = true;  // false for entry points and fixtures
  std::span<const ExportContribution> exports;
};

struct MatchImport {
  std::string target;  // key of the imported file
  std::span<const std::string> names;
};

struct Finding {
  // Both pointers lead into the list given to the match, so it must neither grow nor be destroyed
  // while findings are in use.
  const MatchFile* file;
  const ExportContribution* e;
};

struct Findings {
  std::vector<Finding> unused;  // scan order
  std::vector<json> uncertain;  // scan order, at most the cap the caller gives
  // Keeps counting past the cap, so it can exceed the size of the list above.
  std::size_t uncertain_count = 0;
};

json item(const Finding& f) {
  return {{"file", f.file->display}, {"kind", f.e->kind}, {"line", f.e->line}, {"symbol", f.e->symbol}};
}

// (file key, name) as one hashable text; a key holds no NUL byte.
void pair_key(std::string& out, std::string_view key, std::string_view name) {
  // Without the NUL, key "a" with name "bc" and key "ab" with name "c" would both give "abc", and
  // one import would mark another file's export as used.
  out.assign(key);
  out += '\0';
  out += name;
}

// Two passes, because a file's importer may come after it: first the names taken from every target
// are gathered, then each reportable file's exports are looked up. If F exports A and B, and
// importers take A by name and "*" from F, A is used and B uncertain; without the "*", B is
// unused.
Findings match(std::span<const MatchFile> files, std::span<const MatchImport> imports,
               std::optional<std::size_t> uncertain_cap) {
  std::unordered_set<std::string> imported;
  std::unordered_set<std::string_view> wildcard;  // file keys taken by "*"
  std::string probe;
  for (const MatchImport& i : imports) {
    for (const std::string& name : i.names) {
      if (name == "*") {
        // The set holds views of the targets in `imports`, which outlive it.
        wildcard.insert(i.target);
      } else {
        pair_key(probe, i.target, name);
        imported.insert(probe);
      }
    }
  }
  Findings out;
  for (const MatchFile& file : files) {
    // Only the exports are skipped; what this file imports was gathered in the first pass.
    if (!file.reportable) continue;
    const bool taken_whole = wildcard.contains(file.key);
    for (const ExportContribution& e : file.exports) {
      pair_key(probe, file.key, e.symbol);
      // A named import settles the matter before any wildcard is considered.
      if (imported.contains(probe)) continue;
      if (!taken_whole) {
        out.unused.push_back({&file, &e});
        continue;
      }
      ++out.uncertain_count;
      // An empty cap lists everything; a reached cap stops the list but not the count.
      if (!uncertain_cap || out.uncertain.size() < *uncertain_cap) {
        json entry = item({&file, &e});
        entry["reason"] = "wildcard_import";
        out.uncertain.push_back(std::move(entry));
      }
    }
  }
  return out;
}


// The analysed languages among the files named (display paths).
template <class Files, class Display>
std::set<std::string> languages_analysed(const Files& files, Display&& display) {
  std::set<std::string> out;
  for (const auto& f : files) {
    // The language is judged from the path alone, and one this category does not analyse adds
    // nothing.
    const auto lang = parser::detect_lang_from_path(display(f));
    if (auto name = analysed_language_of(lang, SkippedLanguageSetting::UnusedExports)) out.emplace(*name);
  }
  return out;
}

json report(const fs::path& root, const Findings& findings, std::size_t scanned_files,
            const std::set<std::string>& languages_analysed, const std::set<std::string>& languages_skipped,
            const std::vector<std::string>& warnings, bool cap) {
  // Only this list is cut by the cap; `count` below is taken from the full findings and stays
  // exact.
  std::vector<json> items =
      sort_and_cap_findings(findings.unused, manifest_entry_points(root), cap,
                            [](const Finding& f) -> std::string_view { return f.file->display; }, item);
  // `top` reads `items`, so this must come before the move below. The capped flag speaks of unused
  // exports alone, not of uncertain ones.
  json out = {
      {"count", findings.unused.size()},
      {"drill_down_capped", cap && findings.unused.size() > kItemCap},
      {"languages_analysed", json(languages_analysed)},
      {"languages_skipped", json(languages_skipped)},
      {"scanned_files", scanned_files},
      {"top", sample_items(items)},
      {"uncertain_count", findings.uncertain_count},
      {"uncertain_items", json(findings.uncertain)},
  };
  out["items"] = json(std::move(items));
  // The key is absent when there are no warnings; two warnings a and b give "a; b".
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
  // "/a//b/./c/" becomes "/a/b/c". A ".." is kept as it stands, so "a/../b" and "b" remain
  // different keys.
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  // The loop drops empty components, so the leading slash is set here; otherwise "/a" and "a"
  // would share a key.
  if (text.starts_with('/')) key += '/';
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + at, end - at);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    at = end + 1;
  }
  return key;
}

}  // namespace

std::vector<FileResult> file_results(const fs::path& root, const callgraph::EntryPointFiles& entry_points,
                                     const std::vector<fs::path>& files, worker_pool::WorkerPool& pool) {
  const ProjectRoot project = ProjectRoot::of(root);
  // One run's file-system answers, shared by every worker: a manifest or a directory many files
  // import from is read once.
  callgraph::ProbeCache probes;
  const EntryPointIndex entries(entry_points);
  // Slots follow the index of the file, so the order of `files` survives whatever order the
  // workers finish in.
  std::vector<std::optional<FileResult>> computed = pool.parallel_map(files.size(), [&](std::size_t i) {
    const callgraph::ProbeScope scope(probes);
    return file_result(project, entries, files[i]);
  });
  std::vector<FileResult> out;
  out.reserve(computed.size());
  for (std::optional<FileResult>& r : computed) {
    // Paths without a result vanish here, so the report's `scanned_files` does not count them.
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

json report_for_results(const fs::path& root, std::span<const FileResult> results,
                        const callgraph::EntryPointFiles& entry_points) {
  std::vector<MatchFile> files;
  std::vector<MatchImport> imports;
  std::set<std::string> languages;
  const EntryPointIndex entries(entry_points);
  files.reserve(results.size());
  for (const FileResult& r : results) {
    // Entry points are recognised by the file's path, fixtures by its display path.
    const bool reportable =
        !entries.contains(r.row.path) && !is_fixture_path(r.display);
    files.push_back({path_key(r.row.path), r.display, reportable, r.exports});
    for (const ImportEntry& i : r.imports) {
      // An import without a resolved file can mark no export as used. Its target goes through the
      // same path_key as the files, or the two would not meet.
      if (i.resolved) imports.push_back({path_key(*i.resolved), i.names});
    }
    if (r.skipped_language) languages.insert(*r.skipped_language);
  }
  const std::set<std::string> analysed =
      languages_analysed(results, [](const FileResult& r) -> std::string_view { return r.display; });
  return report(root, match(files, imports, kUncertainItemCap), results.size(), analysed, languages,
                entry_points.warnings, /*cap=*/true);
}

json aggregate(const fs::path& root, std::span<const UnusedExportsContribution> records,
               const std::set<std::string>& entry_point_display_paths, const std::vector<std::string>& warnings,
               const std::set<std::string>& languages_skipped, bool cap) {
  std::vector<MatchFile> files;
  std::vector<MatchImport> imports;
  files.reserve(records.size());
  for (const UnusedExportsContribution& r : records) {
    const bool reportable =
        !entry_point_display_paths.contains(r.file) && !is_fixture_path(r.file);
    // Key and display are the same stored text, so an importer's `resolved_file` must be spelt
    // exactly like this `file` to count.
    files.push_back({r.file, r.file, reportable, r.exports});
    for (const ImportContribution& i : r.imports) {
      if (i.resolved_file) imports.push_back({*i.resolved_file, i.named});
    }
  }
  // Left empty, it tells the match to list every uncertain item.
  std::optional<std::size_t> uncertain_cap;
  if (cap) uncertain_cap = kUncertainItemCap;
  const std::set<std::string> analysed =
      languages_analysed(records, [](const UnusedExportsContribution& r) -> std::string_view { return r.file; });
  return report(root, match(files, imports, uncertain_cap), records.size(), analysed, languages_skipped, warnings, cap);
}

manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  std::vector<FileResult> results = file_results(job.project_root, entry_points, job.files, pool);
  manager::CategoryRunOutput output;
  // The report reads the paths inside the rows, so it must be built before the loop below moves
  // them out.
  output.report = report_for_results(job.project_root, results, entry_points);
  output.files.reserve(results.size());
  output.contributions.reserve(results.size());
  for (FileResult& r : results) {
    // The path is copied before the row that holds it is moved.
    output.files.push_back(r.row.path);
    output.contributions.push_back(std::move(r.row));
  }
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  return manager::completed_category_outcome(job, std::move(output),
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace qor::inspect::scanners::unused_exports
