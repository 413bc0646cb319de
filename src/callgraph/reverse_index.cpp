#include "callgraph/reverse_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callgraph/call_graph.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolution_cache.h"
#include "callgraph/symbol_name.h"
// The in-memory graph lists and counts the project's files with the store's walk, so that both
// see the same files.
#include "ignore/project_walk.h"
#include "parser/languages.h"
#include "support/data_parallel.h"
#include "support/log.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qor::callgraph";

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// `body(i)` for every i in [0, count) on the data-parallel pool, each worker inside the calling
// thread's probe scope, if it has one.
void for_each_on_pool(std::size_t count, const std::function<void(std::size_t)>& body) {
  ProbeCache* probes = ProbeScope::current();
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    std::optional<ProbeScope> scope;
    if (probes) scope.emplace(*probes);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
  });
}

struct ConsumerTarget {
  fs::path file;
  std::string symbol;
  bool via_import = false;
};

// What one call of `caller` reaches: through its imports (cached data only), else, for a plain
// call, the one symbol of the caller's own file that the name designates.
std::optional<ConsumerTarget> consumer_target(const FileCallData& data, const fs::path& caller,
                                              const calls::CallSite& site, const ExportFacts& facts,
                                              ImportModules& modules) {
  if (auto found = resolve_through_imports(caller, site.full_ref, site.short_name, facts, modules)) {
    return ConsumerTarget{std::move(found->file), std::move(found->symbol), true};
  }
  const std::string_view full_ref = site.full_ref;
  const bool qualified = full_ref.find('.') != std::string_view::npos || full_ref.find("::") != std::string_view::npos;
  if (full_ref != site.short_name && qualified) return std::nullopt;
  auto own = resolve_symbol_name(data, caller.native(), site.short_name);
  if (!own) return std::nullopt;
  return ConsumerTarget{caller, std::move(*own), false};
}

// The canonical form of a file the graph's walk of `root` listed as `path` (the root joined with the
// names walked), given the root's canonical form; none when `path` does not lie below `root`.
std::optional<std::string> below_root(const std::string& canonical_root, const std::string& root, const std::string& path) {
  if (root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(root.size());
  if (root.back() != '/' && !rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  if (rest.empty()) return std::nullopt;
  std::string form;
  form.reserve(canonical_root.size() + 1 + rest.size());
  form.append(canonical_root);
  if (form.back() != '/') form.push_back('/');
  form.append(rest);
  return form;
}

}  // namespace

std::optional<std::string> cached_default_export(const CallGraph& graph, const fs::path& file) {
  const FileCallData* data = graph.cached_file_data(file);
  return data ? data->default_export : std::nullopt;
}

bool cached_exports_name(const CallGraph& graph, const fs::path& file, std::string_view name) {
  const FileCallData* data = graph.cached_file_data(file);
  if (!data) return false;
  for (const std::string& exported : data->exported_symbols) {
    if (exported == name) return true;
  }
  return false;
}

ExportFacts cached_export_facts(const CallGraph& graph) {
  return {
      [&graph](const fs::path& p) { return cached_default_export(graph, p); },
      [&graph](const fs::path& p, std::string_view n) { return cached_exports_name(graph, p, n); },
      [&graph](const fs::path& p) {
        auto surface = graph.cached_export_surface(p);
        return surface ? surface : read_export_surface(p);
      },
  };
}

std::optional<Resolved> resolve_cached_exported_symbol(const fs::path& file, std::string_view name,
                                                       const CallGraph& graph, VisitedExports& visited) {
  return resolve_exported_symbol_with(file, name, cached_export_facts(graph), visited);
}

const std::vector<fs::path>& CallGraph::project_files() {
  if (!project_files_) {
    std::vector<std::string> walked = ignore::collect_walk_files(ignore::project_walker(root_), parser::is_source_path);
    project_files_.emplace(walked.begin(), walked.end());
    project_files_walked_ = true;
  }
  return *project_files_;
}

tl::expected<void, error::QorError> CallGraph::check_project_size(std::size_t max_files) {
  std::size_t count = 0;
  if (project_files_) {
    count = project_files_->size();
  } else {
    const std::size_t limit = max_files == std::numeric_limits<std::size_t>::max() ? max_files : max_files + 1;
    count = ignore::count_walk_files(ignore::project_walker(root_), limit, parser::is_source_path);
  }
  if (count > max_files) return tl::unexpected(error::QorError(error::ProjectTooLarge{count, max_files}));
  return {};
}

std::vector<std::size_t> CallGraph::find_uncached(const std::vector<fs::path>& listed,
                                                  std::vector<std::string>& canonical) const {
  // Canonical forms and look-ups in the graph's tables on the pool (nothing changes the tables
  // meanwhile). The walk lists files directory by directory: each worker takes runs of
  // neighbouring files and asks about their directory once per run.
  std::vector<std::optional<std::string>> forms(listed.size());
  std::vector<char> cached(listed.size(), 0);
  // The graph's own walk reached its files through real directories and kept no link: below the
  // canonical root each keeps its place, and one canonicalisation serves them all.
  std::optional<std::string> walked_root;
  if (project_files_walked_ && project_files_ && &listed == &*project_files_) {
    if (auto root = canonical_at(root_)) walked_root = std::move(*root).native();
  }
  ProbeCache* probes = ProbeScope::current();
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    std::optional<ProbeScope> scope;
    if (probes) scope.emplace(*probes);
    constexpr std::size_t kRun = 64;
    detail::ParentAnswers kept;
    for (std::size_t from; (from = next.fetch_add(kRun, std::memory_order_relaxed)) < listed.size();) {
      const std::size_t to = std::min(from + kRun, listed.size());
      for (std::size_t i = from; i < to; ++i) {
        if (walked_root) forms[i] = below_root(*walked_root, root_.native(), listed[i].native());
        if (!forms[i]) {
          if (auto form = canonical_at(listed[i], kept)) forms[i] = std::move(*form).native();
        }
        cached[i] = cached_file_data(listed[i], forms[i] ? &*forms[i] : nullptr) != nullptr;
      }
    }
  });
  canonical.reserve(listed.size());
  std::vector<std::size_t> uncached;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    canonical.push_back(forms[i] ? std::move(*forms[i]) : listed[i].native());
    if (!cached[i]) uncached.push_back(i);
  }
  return uncached;
}

std::size_t CallGraph::extract_uncached(const std::vector<fs::path>& listed, const std::vector<std::string>& canonical,
                                        const std::vector<std::size_t>& uncached) {
  // Workers extract and prepare each file's entry; the graph is filled on this thread, in list
  // order, afterwards.
  // Each file's export statements come from the same parse: resolution reads them for every
  // re-export hop, and would otherwise parse each module again on this one thread.
  std::vector<std::optional<PreparedFile>> built(uncached.size());
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < uncached.size();) {
      const std::size_t at = uncached[i];
      ExportSurface surface{ExportSurface::Kind::OtherLanguage, {}, {}};
      auto data = build_file_data(listed[at], [&](const parser::Tree& tree, std::string_view text) {
        if (auto lang = parser::detect_lang_from_path(listed[at].native()); lang && is_js_family(*lang)) {
          surface = export_surface_of(tree, text);
        }
      });
      if (!data) continue;
      built[i] = prepare_file(listed[at].native(), canonical[at], std::move(*data),
                              std::make_shared<const ExportSurface>(std::move(surface)));
    }
  });
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < uncached.size(); ++i) parsed += built[i].has_value();
  files_.reserve(files_.size() + parsed);
  canonical_keys_.reserve(canonical_keys_.size() + parsed);
  for (std::optional<PreparedFile>& prepared : built) {
    if (prepared) store_file(std::move(*prepared));
  }
  return parsed;
}

void CallGraph::extract_files(const std::vector<fs::path>& listed) {
  std::vector<std::string> canonical;
  const std::vector<std::size_t> uncached = find_uncached(listed, canonical);
  if (!uncached.empty()) extract_uncached(listed, canonical, uncached);
}

namespace {

// One call of a file whose target was found, in the order of the file's calls.
struct FoundCall {
  const fs::path* caller;            // the listed path, or the caller's own canonical one
  const std::string* caller_symbol;  // the key of the caller's calls in the file's data
  std::string target_file;
  std::string target_symbol;
  std::uint32_t line;
  std::uint32_t part;  // the part of the index the target file falls in
  bool via_import;
};

// The index is filled in parts, each on its own thread: every part holds the target files whose
// path hashes to it, so equal paths (which compare equal even when spelled with doubled
// slashes) always land in the same part, and the parts never share a key.
constexpr std::uint32_t kIndexParts = 64;

std::uint32_t index_part(std::string_view path) {
  std::size_t hash = 14695981039346656037ULL;
  char previous = 0;
  for (const char c : path) {
    if (!(c == '/' && previous == '/')) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    previous = c;
  }
  return static_cast<std::uint32_t>(hash % kIndexParts);
}

// Bytes whose order is the order in which paths compare: a relative path before every absolute
// one, then component by component (a separator, however many slashes spell it, sorts below
// every byte of a name).
std::string path_order_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back(path.starts_with('/') ? '\x01' : '\x00');
  std::size_t at = path.find_first_not_of('/');
  while (at < path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    key.append(path.substr(at, slash - at));
    if (slash == path.size()) break;
    key.push_back('\x00');
    at = std::min(path.find_first_not_of('/', slash), path.size());
  }
  return key;
}

// One target file of a part: its order key, its path as first spelled, and its calls (target
// symbol, consumer), in the order found until sorted by symbol; then, made on the part's thread
// too, the path the index names it by and the runs of calls of one symbol (name, length).
struct TargetFile {
  std::string key;
  std::string_view spelled;
  std::vector<std::pair<std::string_view, Consumer>> calls;
  fs::path path;
  std::vector<std::pair<std::string_view, std::uint32_t>> runs;
  std::size_t name_bytes = 0;
};

// Every part's target files with their calls, each symbol's together; the thread that made each
// part's lists (which go on it), and each part's count of calls.
struct TargetParts {
  std::vector<std::vector<TargetFile>> targets = std::vector<std::vector<TargetFile>>(kIndexParts);
  std::vector<std::uint32_t> made_by = std::vector<std::uint32_t>(kIndexParts, 0);
  std::vector<std::size_t> edges = std::vector<std::size_t>(kIndexParts, 0);
};

// Each part takes its calls in list order, so every symbol's consumers come in the order of the
// files, then of each file's calls. One pass files each call under its part (file and call
// index), so that a part reads its own calls rather than every call of the project.
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> calls_by_part(
    const std::vector<std::vector<FoundCall>>& found) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> calls_of_part(kIndexParts);
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t k = 0; k < found[i].size(); ++k) {
      calls_of_part[found[i][k].part].emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k));
    }
  }
  return calls_of_part;
}

// A part's calls under their target files. Target file as spelled -> its place in `targets`;
// spellings of one path (doubled slashes) share the place of the first, found through the order
// key each spelling is given once.
std::vector<TargetFile> file_calls_under_targets(const std::vector<std::vector<FoundCall>>& found,
                                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& calls) {
  std::vector<TargetFile> targets;
  std::unordered_map<std::string_view, std::uint32_t> by_spelling;
  std::unordered_map<std::string, std::uint32_t> by_key;
  for (const auto& [i, k] : calls) {
    const FoundCall& call = found[i][k];
    auto [spelled, fresh] = by_spelling.try_emplace(call.target_file, 0);
    if (fresh) {
      std::string key = path_order_key(call.target_file);
      const auto [keyed, new_key] = by_key.try_emplace(key, static_cast<std::uint32_t>(targets.size()));
      if (new_key) targets.push_back(TargetFile{std::move(key), call.target_file, {}, {}, {}, 0});
      spelled->second = keyed->second;
    }
    targets[spelled->second].calls.emplace_back(call.target_symbol,
                                                Consumer{call.caller, call.caller_symbol, call.line, call.via_import});
  }
  return targets;
}

// Each symbol's calls together, in the order found, counted in runs; the path the index names the
// file by.
void group_by_symbol(TargetFile& target) {
  std::stable_sort(target.calls.begin(), target.calls.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [symbol, consumer] : target.calls) {
    if (!target.runs.empty() && target.runs.back().first == symbol) {
      ++target.runs.back().second;
    } else {
      target.runs.emplace_back(symbol, 1);
      target.name_bytes += symbol.size();
    }
  }
  target.path = fs::path(target.spelled);
}

TargetParts group_by_target(const std::vector<std::vector<FoundCall>>& found) {
  const auto calls_of_part = calls_by_part(found);
  TargetParts parts;
  for_each_on_pool(kIndexParts, [&](std::size_t part) {
    parts.made_by[part] = data_parallel::thread_ordinal();
    parts.targets[part] = file_calls_under_targets(found, calls_of_part[part]);
    for (TargetFile& target : parts.targets[part]) {
      parts.edges[part] += target.calls.size();
      group_by_symbol(target);
    }
  });
  return parts;
}

// The parts never share a key: the index takes every part's files in key order. Adds the calls
// to `edges`.
ReverseIndex assemble_index(TargetParts& parts, std::size_t& edges) {
  std::vector<TargetFile*> targets;
  std::size_t symbols = 0;
  std::size_t name_bytes = 0;
  for (std::size_t part = 0; part < kIndexParts; ++part) {
    edges += parts.edges[part];
    for (TargetFile& target : parts.targets[part]) {
      targets.push_back(&target);
      symbols += target.runs.size();
      name_bytes += target.name_bytes;
    }
  }
  std::sort(targets.begin(), targets.end(), [](const TargetFile* a, const TargetFile* b) { return a->key < b->key; });
  ReverseIndex index;
  index.reserve(targets.size(), symbols, edges, name_bytes);
  for (TargetFile* target : targets) {
    index.add_file(std::move(target->path));
    auto call = target->calls.begin();
    for (const auto& [symbol, length] : target->runs) {
      index.add_symbol(symbol);
      for (const auto end = call + length; call != end; ++call) index.add_consumer(call->second);
    }
  }
  return index;
}

}  // namespace

ReverseIndex CallGraph::index_consumers(const std::vector<fs::path>& listed, const std::vector<std::string>& canonical,
                                        std::vector<fs::path>& callers, std::size_t& edges) const {
  ExportFacts facts = cached_export_facts(*this);
  // Files reached that the build did not extract (outside the walk, or cached by build_file) are
  // read once per build rather than at every hop.
  ConcurrentMemo<std::shared_ptr<const ExportSurface>> read_once;
  facts.surface = [&](const fs::path& p) {
    if (auto surface = cached_export_surface(p)) return surface;
    return read_once.get(p.native(), [&] { return read_export_surface(p); });
  };
  // Nothing changes the graph while calls are resolved: each export is followed once.
  ConcurrentMemo<std::optional<Resolved>> answers;
  facts.answers = &answers;
  // Calls are resolved on the pool, each file on its own (resolution only reads the graph and the
  // file system).
  std::vector<std::vector<FoundCall>> found(listed.size());
  std::vector<std::uint32_t> found_by(listed.size(), 0);
  callers.assign(listed.size(), fs::path());
  for_each_on_pool(listed.size(), [&](std::size_t i) {
    found_by[i] = data_parallel::thread_ordinal();
    const FileCallData* data = nullptr;
    if (auto it = files_.find(listed[i].native()); it != files_.end()) {
      data = &it->second.data;
    } else if (auto it = files_.find(canonical[i]); it != files_.end()) {
      data = &it->second.data;
    }
    if (!data) return;
    // The listed path names the caller when it is canonical already, as the walk of a canonical
    // root lists every file.
    const bool listed_canonical = listed[i].native() == canonical[i];
    if (!listed_canonical) callers[i] = fs::path(canonical[i]);
    const fs::path& caller = listed_canonical ? listed[i] : callers[i];
    ImportModules modules(caller, data->import_block.imports);
    for (const auto& [key, sites] : data->calls_by_symbol) {
      for (const calls::CallSite& site : sites) {
        auto target = consumer_target(*data, caller, site, facts, modules);
        if (!target) continue;
        if (target->symbol == key && target->file == caller) continue;  // a symbol calling itself
        std::string file = target->file.native();
        const std::uint32_t part = index_part(file);
        found[i].push_back(FoundCall{&caller, &key, std::move(file), std::move(target->symbol), site.line, part,
                                     target->via_import});
      }
    }
  });

  TargetParts parts = group_by_target(found);
  ReverseIndex index = assemble_index(parts, edges);
  // Each part's lists go on the thread that made them, the found calls (which the lists name) by
  // the threads that found them.
  data_parallel::for_each_by_owner(parts.made_by, [&](std::size_t part) { parts.targets[part] = {}; });
  data_parallel::for_each_by_owner(found_by, [&](std::size_t i) { found[i] = {}; });
  answers.clear_on_pool();
  read_once.clear_on_pool();
  return index;
}

std::pair<std::size_t, std::size_t> ReverseIndex::slots_of(std::size_t file) const {
  return {first_slot_[file], file + 1 < first_slot_.size() ? first_slot_[file + 1] : slots_.size()};
}

ReverseIndex::File ReverseIndex::file(std::size_t at) const {
  const auto [first, last] = slots_of(at);
  return {paths_[at], Symbols(this, first, last)};
}

ReverseIndex::Symbol ReverseIndex::symbol(std::size_t at) const {
  const Slot& slot = slots_[at];
  return {std::string_view(names_).substr(slot.name_at, slot.name_size),
          std::span(consumers_).subspan(slot.first, slot.count)};
}

std::span<const Consumer> ReverseIndex::find(const fs::path& file, std::string_view symbol) const {
  // The files were added in the order of their keys, which is also the order their paths compare.
  const std::string key = path_order_key(file.native());
  const auto at = std::partition_point(paths_.begin(), paths_.end(),
                                       [&](const fs::path& p) { return path_order_key(p.native()) < key; });
  if (at == paths_.end() || path_order_key(at->native()) != key) return {};
  const auto [first, last] = slots_of(static_cast<std::size_t>(at - paths_.begin()));
  std::size_t low = first, high = last;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (this->symbol(mid).name < symbol) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == last) return {};
  const Symbol found = this->symbol(low);
  return found.name == symbol ? found.consumers : std::span<const Consumer>{};
}

void ReverseIndex::reserve(std::size_t files, std::size_t symbols, std::size_t consumers, std::size_t name_bytes) {
  paths_.reserve(files);
  first_slot_.reserve(files);
  slots_.reserve(symbols);
  consumers_.reserve(consumers);
  names_.reserve(name_bytes);
}

void ReverseIndex::add_file(fs::path path) {
  paths_.push_back(std::move(path));
  first_slot_.push_back(slots_.size());
}

void ReverseIndex::add_symbol(std::string_view name) {
  slots_.push_back(Slot{names_.size(), name.size(), consumers_.size(), 0});
  names_.append(name);
}

void ReverseIndex::add_consumer(const Consumer& consumer) {
  consumers_.push_back(consumer);
  ++slots_.back().count;
}

tl::expected<void, error::QorError> CallGraph::build_reverse_index(std::size_t max_files) {
  if (project_files_) {
    if (auto sized = check_project_size(max_files); !sized) return sized;
  } else {
    // One walk both counts and lists the files: it stops where counting would, and a walk that
    // ends within the limit is the list.
    const std::size_t limit = max_files == std::numeric_limits<std::size_t>::max() ? max_files : max_files + 1;
    std::vector<std::string> walked =
        ignore::collect_walk_files(ignore::project_walker(root_), parser::is_source_path, limit);
    if (walked.size() > max_files) {
      return tl::unexpected(error::QorError(error::ProjectTooLarge{walked.size(), max_files}));
    }
    project_files_.emplace(walked.begin(), walked.end());
    project_files_walked_ = true;
  }
  // What the file system answers is asked once for the whole build: thousands of calls name the
  // same few modules. The answers go with the build, so the next one sees any edit.
  ProbeCache probes;
  ProbeScope scope(probes);

  const std::vector<fs::path>& listed = project_files();
  // Each file's canonical form, taken once: it decides whether the file is cached and names the
  // file in its consumers.
  std::vector<std::string> canonical;
  const std::vector<std::size_t> uncached = find_uncached(listed, canonical);
  if (!uncached.empty()) {
    const auto extracting = std::chrono::steady_clock::now();
    const std::size_t parsed = extract_uncached(listed, canonical, uncached);
    log::info(kLogTarget, "callgraph: parsed {} uncached files ({} total project files) in {}ms", parsed,
              listed.size(), whole_ms_since(extracting));
  }

  const auto start = std::chrono::steady_clock::now();
  std::size_t edges = 0;
  // The old index goes before the names its consumers point to.
  drop_reverse_index();
  std::vector<fs::path> callers;
  reverse_index_ = index_consumers(listed, canonical, callers, edges);
  consumer_files_ = std::move(callers);
  log::debug(kLogTarget, "callgraph: built reverse index ({} edges over {} files) in {}ms", edges, listed.size(),
             whole_ms_since(start));
  probes.clear_on_pool();
  return {};
}

std::span<const Consumer> CallGraph::consumers_of(const fs::path& file, std::string_view symbol) const {
  return reverse_index_ ? reverse_index_->find(file, symbol) : std::span<const Consumer>{};
}

}  // namespace qor::callgraph
