/*
 * Builds the snapshot in phases: list the project's files, stamp them and settle their path texts,
 * parse them, resolve their call sites, then merge the per-file records. The parallel phases share
 * one index: element i of the files, stamps, data and records all belongs to listed file i, and a
 * worker writes only to the element it drew. The merge then runs on the calling thread in index
 * order, so the result does not depend on which worker finished first. Resolution reads the
 * graph's cached data from many threads, so parsing must be finished before it starts.
 */
#include "inspect/categories/dead_code/snapshot.h"

#include <atomic>
#include <iterator>
#include <functional>
#include <optional>
#include <utility>

#include "callgraph/call_graph.h"
#include "callgraph/entry_points.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolution_cache.h"
#include "callgraph/symbol_name.h"
#include "callgraph_store/keys.h"
#include "inspect/run/outcome.h"
#include "parser/symbol.h"
#include "support/data_parallel.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qor::inspect::manager";

// body(i) for every i in [0, count) on the data-parallel pool, every worker inside `probes`.
void on_pool(std::size_t count, callgraph::ProbeCache& probes, const std::function<void(std::size_t)>& body) {
  // Workers draw indices from this counter, so a slow file holds up one worker and not a fixed
  // share of the list. Relaxed order is enough because the counter only has to give out distinct
  // numbers; it publishes no data. Each worker stops on its first index past the end: with a count
  // of 3 and two workers the counter ends at 5.
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    const callgraph::ProbeScope scope(probes);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
  });
}

// Spells both the listed files and the files that calls resolve to, so that one file gets the same
// text on both sides. A path that cannot be canonicalised still yields a text instead of an error.
std::string canonical_text(const fs::path& path) {
  if (auto canonical = callgraph::canonical_at(path)) return std::move(*canonical).native();
  return lexically_rebuilt(path);
}

// What a file exports, for the call resolution's questions about files outside the project list.
struct OtherFile {
  std::optional<std::string> default_export;
  std::vector<std::string> exported_symbols;
};

// How the resolution learns other files' exports while many workers resolve at once: from the
// graph's cached data (every listed file was extracted beforehand, and the graph is not changed
// meanwhile), else from one extraction per file kept beside the graph. The answers are those of a
// graph that extracts every file it reaches.
class SharedFacts {
 public:
  explicit SharedFacts(const callgraph::CallGraph& graph) : graph_(graph) {}

  // The returned callbacks hold `this`, so the object must outlive them and stay where it is.
  callgraph::ExportFacts facts() {
    return {
        [this](const fs::path& p) -> std::optional<std::string> {
          // A cached file's answer is final even when it has no default export; the extraction
          // below is for files the graph does not hold.
          if (const auto* data = graph_.cached_file_data(p)) return data->default_export;
          const auto other = other_file(p);
          return other ? other->default_export : std::nullopt;
        },
        [this](const fs::path& p, std::string_view name) {
          const std::vector<std::string>* names = nullptr;
          // Declared outside the branches because `names` may point into it: the reference has to
          // last until the loop below is done.
          std::shared_ptr<const OtherFile> other;
          if (const auto* data = graph_.cached_file_data(p)) {
            names = &data->exported_symbols;
          } else if ((other = other_file(p))) {
            names = &other->exported_symbols;
          }
          // A file that cannot be built counts as exporting nothing.
          if (!names) return false;
          for (const std::string& exported : *names) {
            if (exported == name) return true;
          }
          return false;
        },
        [this](const fs::path& p) {
          if (auto surface = graph_.cached_export_surface(p)) return surface;
          return surfaces_.get(p.native(), [&] { return callgraph::read_export_surface(p); });
        },
    };
  }

 private:
  std::shared_ptr<const OtherFile> other_file(const fs::path& p) {
    // Normalised first, so that different spellings of one path share an entry. A failed build
    // gives null, which the callbacks above turn into "no default export" and "name not exported".
    const fs::path key = graph_.normalize_path(p);
    return others_.get(key.native(), [&]() -> std::shared_ptr<const OtherFile> {
      auto data = callgraph::build_file_data(key);
      if (!data) return nullptr;
      return std::make_shared<const OtherFile>(OtherFile{std::move(data->default_export),
                                                         std::move(data->exported_symbols)});
    });
  }

  const callgraph::CallGraph& graph_;
  callgraph::ConcurrentMemo<std::shared_ptr<const OtherFile>> others_;
  callgraph::ConcurrentMemo<std::shared_ptr<const callgraph::ExportSurface>> surfaces_;
};

// A built file's records, gathered by one worker.
struct FileRecords {
  // Tells a parsed file without exports or calls from one that could not be built; the merge
  // counts just the former.
  bool built = false;
  std::vector<SnapshotExport> exports;
  std::vector<SnapshotCall> calls;
};

// The default export gets a record of its own after the named ones. A function `run` exported both
// by name and as default therefore appears twice with the same line, once as "function" and once
// as "default_export".
void add_exports(const callgraph::FileCallData& data, const std::string& file, FileRecords& out) {
  auto record = [&](const std::string& name, std::string_view kind_if_found) {
    SnapshotExport e{file, name, "unknown", 1};
    if (auto it = data.symbol_metadata.find(name); it != data.symbol_metadata.end()) {
      e.kind = kind_if_found.empty() ? std::string(parser::symbol_kind_name(it->second.kind)) : std::string(kind_if_found);
      e.line = it->second.line;
    } else if (!kind_if_found.empty()) {
      // Without a matching symbol the default record still keeps its kind; its line stays 1.
      e.kind = std::string(kind_if_found);
    }
    out.exports.push_back(std::move(e));
  };
  for (const std::string& name : data.exported_symbols) record(name, {});
  if (data.default_export) record(*data.default_export, "default_export");
}

// The target text of one call site (see SnapshotCall::target).
std::string call_target_text(const callgraph::FileCallData& data, const fs::path& listed, const std::string& file,
                             const calls::CallSite& site, const callgraph::ExportFacts& facts,
                             callgraph::ConcurrentMemo<std::string>& canonical) {
  // Imports are tried first, so an imported name wins over a symbol of the same name in the
  // calling file.
  std::string target;
  if (auto found = callgraph::resolve_through_imports(listed, site.full_ref, site.short_name,
                                                      data.import_block.imports, facts)) {
    // Many call sites lead to the same file, so its canonical text is looked up through a memo
    // shared by the workers.
    target = canonical.get(found->file.native(), [&] { return canonical_text(found->file); });
    target += "::";
    target += found->symbol;
  } else {
    const std::string& name = site.short_name;
    const std::string_view callee = site.full_ref;
    const bool qualified = callee.find('.') != std::string_view::npos || callee.find("::") != std::string_view::npos;
    // A qualified callee that no import explains keeps its bare name, since the file's own symbol
    // of that name need not be the one meant. For `obj.save` the target is "save", and the suffix
    // step below makes it "save", U+001F, "obj.save". A plain `save` goes on to the lookup in its
    // own file, and stays bare if that finds nothing.
    if (name != callee && qualified) {
      target = name;
    } else if (auto own = callgraph::resolve_symbol_name(data, file, name)) {
      target = file + "::" + *own;
    } else {
      target = name;
    }
  }
  if (takes_callee_suffix(site.full_ref, site.short_name)) {
    target += kCalleeSeparator;
    target += site.full_ref;
  }
  return target;
}

}  // namespace

bool takes_callee_suffix(std::string_view callee, std::string_view short_name) {
  const std::string_view n = text::trim_whitespace(callee);
  const std::string_view f = text::trim_whitespace(short_name);
  // `a.b.c` with short name `c` passes; with short name `b.c` it fails, because the last piece is
  // just `c`. `ns::save` has no dot and never takes the suffix.
  const std::size_t dot = n.rfind('.');
  if (dot == std::string_view::npos || f == n) return false;
  std::string_view last = text::trim_whitespace(n.substr(dot + 1));
  while (last.starts_with('?')) last.remove_prefix(1);
  return last == f;
}

std::string lexically_rebuilt(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const fs::path& component : path) {
    const std::string& piece = component.native();
    // A trailing separator shows up as an empty last component, and appending that would put the
    // separator back. So "a//b/./c/" becomes "a/b/c", while "./a" keeps its leading dot.
    if (piece.empty() || (piece == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    out /= component;
  }
  return std::move(out).native();
}

std::shared_ptr<const DeadCodeSnapshot> build_callgraph_snapshot(const fs::path& root,
                                                                 std::uint64_t max_callgraph_files) {
  const auto start = std::chrono::steady_clock::now();
  // The graph's constructor empties the process-wide resolution caches.
  callgraph::CallGraph graph(root);
  const std::vector<fs::path> listed = graph.project_files();
  // Checked before any file is parsed, so a refused project costs little more than its listing.
  if (listed.size() > max_callgraph_files) {
    log::info(kLogTarget,
              "tier2 dead_code: skipping callgraph snapshot — {} files exceeds max_callgraph_files={}; reporting "
              "dead_code as callgraph_unavailable (raise lsp.max_callgraph_files or scope the repo)",
              listed.size(), max_callgraph_files);
    return nullptr;
  }
  settle_bench_snapshot_start(listed.size());

  // One run's file-system answers: thousands of calls name the same few modules.
  callgraph::ProbeCache probes;
  const callgraph::ProbeScope scope(probes);
  auto snapshot = std::make_shared<DeadCodeSnapshot>();
  // Sized before the workers start: they assign to separate elements, and growing the vectors
  // meanwhile would move those elements.
  snapshot->files.resize(listed.size());
  snapshot->stamps.resize(listed.size());
  on_pool(listed.size(), probes, [&](std::size_t i) {
    if (auto stamp = callgraph_store::file_stamp(listed[i])) snapshot->stamps[i] = *stamp;
    snapshot->files[i] = canonical_text(listed[i]);
  });

  callgraph::EntryPointFiles entry = callgraph::collect_entry_point_files(root);
  snapshot->library_entry_files = std::move(entry.library_entry_files);

  // Parse every file once, in parallel; then resolve every file's calls in parallel against the
  // finished graph, which no worker changes.
  graph.extract_files(listed);
  // Borrowed from the graph, which must therefore outlive the resolution below. An entry stays
  // null when its file could not be built.
  std::vector<const callgraph::FileCallData*> data(listed.size(), nullptr);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Compares canonical texts, so it has to come after the step that fills `files`.
    if (entry.entry_files.contains(fs::path(snapshot->files[i]))) snapshot->entry_points.insert(snapshot->files[i]);
    data[i] = graph.cached_file_data(listed[i]);
    if (!data[i]) {
      // The parallel extraction failed for it; the graph's own build answers the same, and this
      // keeps the one road for what a failed build means.
      if (auto built = graph.build_file(listed[i])) data[i] = *built;
    }
  }

  SharedFacts shared(graph);
  const callgraph::ExportFacts facts = shared.facts();
  callgraph::ConcurrentMemo<std::string> canonical;
  std::vector<FileRecords> records(listed.size());
  on_pool(listed.size(), probes, [&](std::size_t i) {
    // The file stays in `files`, with its stamp if one was taken, but adds no exports or calls.
    if (!data[i]) return;
    FileRecords& out = records[i];
    out.built = true;
    const std::string& file = snapshot->files[i];
    add_exports(*data[i], file, out);
    for (const auto& [caller, sites] : data[i]->calls_by_symbol) {
      for (const calls::CallSite& site : sites) {
        out.calls.push_back(SnapshotCall{file, caller,
                                         call_target_text(*data[i], listed[i], file, site, facts, canonical),
                                         site.line});
      }
    }
  });

  SnapshotCounts counts;
  counts.files = listed.size();
  // Totals are summed first so that each merged vector is allocated once.
  std::size_t export_count = 0, call_count = 0;
  for (const FileRecords& r : records) {
    export_count += r.exports.size();
    call_count += r.calls.size();
  }
  snapshot->exports.reserve(export_count);
  snapshot->outbound_calls.reserve(call_count);
  for (FileRecords& r : records) {
    if (!r.built) continue;
    ++counts.built_files;
    std::move(r.exports.begin(), r.exports.end(), std::back_inserter(snapshot->exports));
    std::move(r.calls.begin(), r.calls.end(), std::back_inserter(snapshot->outbound_calls));
    // Drops each file's emptied buffers as the merge goes, so that they do not all live on beside
    // the merged vectors.
    r = {};
  }
  counts.exported_symbols = snapshot->exports.size();
  counts.outbound_calls = snapshot->outbound_calls.size();
  counts.entry_points = snapshot->entry_points.size();
  // The duration runs from before the graph was constructed, on the steady clock, so a change of
  // the system time cannot distort it.
  settle_bench_snapshot_end(counts, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start));
  snapshot->built_at = std::chrono::system_clock::now();
  return snapshot;
}

}  // namespace qor::inspect::manager
