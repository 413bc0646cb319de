#include "inspect/categories/dead_code/scan.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "inspect/categories/dead_code/category.h"
#include "callgraph/entry_points.h"
#include "callgraph/resolution_cache.h"
#include "callgraph_store/keys.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/categories/dead_code/contribution.h"
#include "inspect/categories/dead_code/records.h"
#include "inspect/categories/dead_code/resolution.h"
#include "inspect/categories/dead_code/go_liveness.h"
#include "inspect/scanners/skipped_language.h"
#include "parser/languages.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using PairId = std::uint32_t;

// The (file, symbol) pairs of one aggregation, numbered as they are first named, so that the
// reachability pass works on integers. A pair's key is its file, a NUL byte and its symbol: a
// display path holds no NUL byte.
class PairTable {
 public:
  PairId file_id(std::string_view file) {
    auto [it, inserted] = files_.try_emplace(std::string(file), static_cast<PairId>(files_.size()));
    if (inserted) imports_.emplace_back();
    return it->second;
  }

  PairId pair_id(std::string_view file, std::string_view symbol) {
    key_.assign(file);
    key_ += '\0';
    key_ += symbol;
    auto [it, inserted] = pairs_.try_emplace(key_, static_cast<PairId>(pairs_.size()));
    if (inserted) {
      file_of_.push_back(file_id(file));
      symbol_of_.emplace_back(symbol);
      calls_.emplace_back();
    }
    return it->second;
  }

  std::optional<PairId> find(std::string_view file, std::string_view symbol) {
    key_.assign(file);
    key_ += '\0';
    key_ += symbol;
    auto it = pairs_.find(key_);
    if (it == pairs_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t size() const { return pairs_.size(); }
  std::size_t file_count() const { return files_.size(); }
  PairId file_of(PairId pair) const { return file_of_[pair]; }
  const std::string& symbol_of(PairId pair) const { return symbol_of_[pair]; }
  std::vector<PairId>& calls(PairId pair) { return calls_[pair]; }
  std::vector<PairId>& imports(PairId file) { return imports_[file]; }

 private:
  std::unordered_map<std::string, PairId> files_;
  std::unordered_map<std::string, PairId> pairs_;
  std::vector<PairId> file_of_;
  std::vector<std::string> symbol_of_;
  std::vector<std::vector<PairId>> calls_;    // pair -> the pairs its calls reach
  std::vector<std::vector<PairId>> imports_;  // file -> the pairs it imports, by name or namespace
  std::string key_;
};

// The pairs reachable from `roots` along calls, and along every import of a file once the file
// holds a live pair. Each pair is expanded once and each file's imports once, so the pass is
// linear in the calls and imports.
std::vector<bool> live_pairs(PairTable& table, std::deque<PairId> worklist) {
  std::vector<bool> live(table.size(), false);
  std::vector<bool> live_file(table.file_count(), false);
  while (!worklist.empty()) {
    const PairId p = worklist.front();
    worklist.pop_front();
    if (live[p]) continue;
    live[p] = true;
    const PairId f = table.file_of(p);
    if (!live_file[f]) {
      live_file[f] = true;
      for (PairId imported : table.imports(f)) {
        if (!live[imported]) worklist.push_back(imported);
      }
    }
    for (PairId target : table.calls(p)) {
      if (!live[target]) worklist.push_back(target);
    }
  }
  return live;
}

struct Finding {
  const DeadCodeContribution* file;
  const ExportContribution* e;
};

json item(const Finding& f) {
  return {{"file", f.file->file}, {"kind", f.e->kind}, {"line", f.e->line}, {"symbol", f.e->symbol}};
}


}  // namespace

std::string_view member_name(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.' || name[i] == ':' || name[i] == '#') {
      if (i > start) last = name.substr(start, i - start);
      start = i + 1;
    }
  }
  return last.empty() ? name : last;
}

json callgraph_unavailable_report(std::uint64_t scanned_files, std::uint64_t max_callgraph_files) {
  return {
      {"by_language", json::object()},
      {"callgraph_available", false},
      {"drill_down_capped", false},
      {"items", json::array()},
      {"max_callgraph_files", max_callgraph_files},
      {"note", json::array({"callgraph_unavailable"})},
      {"scanned_files", scanned_files},
      {"uncertain_count", 0},
      {"uncertain_items", json::array()},
  };
}

bool is_callgraph_unavailable_report(const json& report) {
  if (!report.is_object()) return false;
  auto it = report.find("callgraph_available");
  return it != report.end() && it->is_boolean() && !it->get<bool>();
}

bool made_under_another_limit(const json& report, std::uint64_t max_callgraph_files) {
  if (!report.is_object()) return false;
  if (!is_callgraph_unavailable_report(report)) {
    // A report with a call graph of more files than the limit now admits is not an answer any more.
    auto scanned = report.find("scanned_files");
    return scanned != report.end() && scanned->is_number_unsigned() &&
           scanned->get<std::uint64_t>() > max_callgraph_files;
  }
  auto it = report.find("max_callgraph_files");
  return it == report.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != max_callgraph_files;
}

json aggregate(std::span<const manager::FileContribution> rows, const std::set<std::string>& entry_point_files,
               bool entries_by_name, const ManifestEntryPoints& manifest_entry_points, bool cap) {
  const std::vector<DeadCodeContribution> contributions = parse_contributions(rows);
  PairTable table;
  std::unordered_set<std::string> dispatched;
  std::unordered_set<std::string> type_names;
  std::vector<PairId> callers;  // every pair that makes a call, once
  for (const DeadCodeContribution& c : contributions) {
    for (const InternalCallContribution& k : c.internal_calls) {
      // A call without a caller takes no part in the analysis.
      if (k.caller_symbol.empty()) continue;
      const PairId from = table.pair_id(c.file, k.caller_symbol);
      const PairId to = table.pair_id(k.file, k.symbol);
      if (table.calls(from).empty()) callers.push_back(from);
      table.calls(from).push_back(to);
    }
    dispatched.insert(c.dispatched_method_names.begin(), c.dispatched_method_names.end());
    type_names.insert(c.type_ref_names.begin(), c.type_ref_names.end());
    const PairId importer = table.file_id(c.file);
    for (const auto* list : {&c.imported_exports, &c.namespace_imported_exports}) {
      for (const ImportedExportContribution& i : *list) {
        const PairId target = table.pair_id(i.file, i.symbol);
        table.imports(importer).push_back(target);
      }
    }
  }

  // The files some other file imports, re-exports or calls into.
  std::unordered_set<std::string_view> reached_files;
  for (const DeadCodeContribution& c : contributions) {
    for (const auto* list : {&c.imported_exports, &c.namespace_imported_exports}) {
      for (const ImportedExportContribution& i : *list) {
        if (i.file != c.file) reached_files.insert(i.file);
      }
    }
    for (const InternalCallContribution& k : c.internal_calls) {
      if (k.file != c.file) reached_files.insert(k.file);
    }
  }

  std::deque<PairId> worklist;
  bool assumed_unimported = false, assumed_tests = false;
  for (const DeadCodeContribution& c : contributions) {
    for (const std::string& root : c.liveness_roots) worklist.push_back(table.pair_id(c.file, root));
    for (const ImportedExportContribution& i : c.used_imports) worklist.push_back(table.pair_id(i.file, i.symbol));
    // A file's top-level code runs whenever the file runs: a test file is run by its runner, and
    // with no manifest to name the entries, a file nothing imports can only be run directly.
    const bool test = is_test_path(c.file);
    const bool unimported = entries_by_name && !reached_files.contains(c.file);
    if (test || unimported) worklist.push_back(table.pair_id(c.file, kTopLevelCaller));
    assumed_tests = assumed_tests || test;
    assumed_unimported = assumed_unimported || (unimported && !test);
    for (const ExportContribution& e : c.exports) {
      if (e.is_entry_point) worklist.push_back(table.pair_id(c.file, e.symbol));
    }
  }
  // A method that may be invoked through dispatch counts as live, and so do the targets of its
  // calls.
  for (PairId caller : callers) {
    if (dispatched.contains(std::string(member_name(table.symbol_of(caller))))) worklist.push_back(caller);
  }
  const std::vector<bool> live = live_pairs(table, std::move(worklist));

  // Go's unexported names are seen only inside their directory: the names each directory reads.
  // A linkname target names its function from another package: a use in every directory.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> go_reads;
  std::unordered_set<std::string_view> go_reads_anywhere;
  for (const DeadCodeContribution& c : contributions) {
    auto& names = go_reads[package_dir(c.file)];
    for (const std::string& name : c.read_names) {
      names.insert(name);
      if (auto wide = project_wide_name(name)) go_reads_anywhere.insert(*wide);
    }
  }

  std::vector<Finding> dead;
  std::map<std::string, std::uint64_t> by_language;
  for (const DeadCodeContribution& c : contributions) {
    if (is_fixture_path(c.file)) continue;
    const auto lang = parser::detect_lang_from_path(c.file);
    if (!lang || !dead_code_analyses(*lang)) continue;
    if (*lang == parser::LangId::Go) {
      const auto& names = go_reads[package_dir(c.file)];
      for (const ExportContribution& e : c.exports) {
        const std::string_view name = member_name(e.symbol);
        if (names.contains(name) || go_reads_anywhere.contains(name)) continue;
        dead.push_back({&c, &e});
        ++by_language[std::string(language_for_path(c.file))];
      }
      continue;
    }
    // Every export of a package entry point is public interface.
    if (entry_point_files.contains(c.file)) continue;
    for (const ExportContribution& e : c.exports) {
      if (auto pair = table.find(c.file, e.symbol); pair && *pair < live.size() && live[*pair]) continue;
      const std::string member(member_name(e.symbol));
      if (dispatched.contains(member)) continue;
      if ((e.is_type_like || is_type_like_kind(e.kind)) && type_names.contains(member)) continue;
      dead.push_back({&c, &e});
      ++by_language[std::string(language_for_path(c.file))];
    }
  }

  std::vector<json> items = sort_and_cap_findings(
      dead, manifest_entry_points, cap, [](const Finding& f) -> std::string_view { return f.file->file; }, item);
  json report = {
      {"by_language", json(by_language)},
      {"callgraph_available", true},
      {"count", dead.size()},
      {"drill_down_capped", cap && dead.size() > kItemCap},
      {"scanned_files", rows.size()},
      {"top", sample_items(items)},
      {"uncertain_count", 0},
      {"uncertain_items", json::array()},
  };
  report["items"] = json(std::move(items));
  std::set<std::string> analysed, skipped;
  for (const manager::FileContribution& row : rows) {
    const auto lang = parser::detect_lang_from_path(row.path.native());
    if (auto name = analysed_language_of(lang, SkippedLanguageSetting::DeadCode)) analysed.emplace(*name);
    if (auto name = skipped_language_of(lang, SkippedLanguageSetting::DeadCode)) skipped.emplace(*name);
  }
  report["languages_analysed"] = json(std::move(analysed));
  report["languages_skipped"] = json(std::move(skipped));
  json assumed = json::array();
  if (assumed_unimported) assumed.push_back("top-level code of files no other file imports");
  if (assumed_tests) assumed.push_back("test files");
  if (!assumed.empty()) report["assumed_roots"] = std::move(assumed);
  return report;
}

manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    const auto spent = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(spent);
  };
  manager::CategoryRunOutput output;
  output.files = job.files;
  if (!job.callgraph_snapshot) {
    output.contributions = pool.parallel_map(job.files.size(), [&](std::size_t i) {
      manager::FileContribution row;
      row.path = job.files[i];
      if (auto stamp = callgraph_store::file_stamp(row.path)) row.stamp = *stamp;
      row.contribution = {{"callgraph_available", false}, {"file", display_path(job.project_root, row.path)}};
      row.category = kCode;
      return row;
    });
    output.report = callgraph_unavailable_report(job.files.size(), manager::callgraph_file_limit(job.config));
    return manager::completed_category_outcome(job, std::move(output), elapsed());
  }

  const fs::path& root = job.project_root;
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(root);
  // The tables are built once, before the parallel step: no file's step searches the snapshot.
  const ScanInputs inputs = build_scan_inputs(root, job.callgraph_snapshot, relative_paths(entry_points.entry_files, root));
  ExportResolver resolver(root, inputs.names_by_file, inputs.default_export_by_file);
  // One run's file-system answers for reading the calls' target texts.
  callgraph::ProbeCache probes;
  // Every file is parsed once, its export statements handed to the resolver; only then are
  // imports and re-exports followed, so a chase never parses a file that the scan parses anyway.
  const std::vector<SourceEvidence> evidence = pool.parallel_map(job.files.size(), [&](std::size_t i) {
    const callgraph::ProbeScope scope(probes);
    return read_source_evidence(resolver, job.files[i]);
  });
  output.contributions = pool.parallel_map(job.files.size(), [&](std::size_t i) {
    const callgraph::ProbeScope scope(probes);
    return assemble_contribution(inputs, resolver, job.files[i], evidence[i]);
  });
  output.report = aggregate(output.contributions, inputs.entry_point_files, entry_points.by_name,
                            manifest_entry_points(root), true);
  return manager::completed_category_outcome(job, std::move(output), elapsed());
}

}  // namespace qor::inspect::scanners::dead_code
