#include "callgraph/call_graph.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "callgraph/cargo_packages.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"
#include "support/data_parallel.h"

namespace qor::callgraph {

void clear_resolution_caches() {
  // Each clear takes and releases its own exclusive lock before the next begins.
  WorkspacePackageCache::instance().clear();
  CargoPackageCache::instance().clear();
  CargoWorkspaceCache::instance().clear();
}

CallGraph::CallGraph(std::filesystem::path root) : root_(std::move(root)) { clear_resolution_caches(); }

namespace {

// Below this a pool run costs more than it saves.
constexpr std::size_t kFreedOnThePool = 256;

}  // namespace

void CallGraph::set_project_file_list(std::vector<std::filesystem::path> files) {
  drop_reverse_index();
  project_files_ = std::move(files);
  project_files_walked_ = false;
}

void CallGraph::drop_reverse_index() {
  reverse_index_.reset();
  consumer_files_ = {};
}

CallGraph::~CallGraph() {
  if (files_.size() < kFreedOnThePool) return;
  // Every block of an entry, its table nodes included, comes from the thread that built it: the
  // nodes leave the tables here and are freed by builder. The other tables go at the same time,
  // each whole on a thread of its own.
  std::vector<FileTable::node_type> entries;
  std::vector<CanonicalTable::node_type> filings;
  std::vector<std::uint32_t> owners;
  entries.reserve(files_.size());
  filings.reserve(canonical_keys_.size());
  owners.reserve(files_.size() + canonical_keys_.size() + 3);
  std::uint32_t last_owner = 0;
  while (!canonical_keys_.empty()) {
    filings.push_back(canonical_keys_.extract(canonical_keys_.begin()));
    const auto entry = files_.find(filings.back().mapped());
    owners.push_back(entry == files_.end() ? 0 : entry->second.owner);
    last_owner = std::max(last_owner, owners.back());
  }
  while (!files_.empty()) {
    entries.push_back(files_.extract(files_.begin()));
    owners.push_back(entries.back().mapped().owner);
    last_owner = std::max(last_owner, owners.back());
  }
  const std::size_t tables = owners.size();
  for (std::uint32_t table = 1; table <= 3; ++table) owners.push_back(last_owner + table);
  data_parallel::for_each_by_owner(owners, [&](std::size_t i) {
    if (i < filings.size()) {
      filings[i] = {};
    } else if (i < tables) {
      entries[i - filings.size()] = {};
    } else if (i == tables) {
      project_files_.reset();
    } else if (i == tables + 1) {
      reverse_index_.reset();
    } else {
      consumer_files_ = {};
    }
  });
}

std::filesystem::path CallGraph::normalize_path(const std::filesystem::path& path) const {
  return canonical_or_self(path.is_absolute() ? path : root_ / path);
}

tl::expected<const FileCallData*, error::QorError> CallGraph::build_file(const std::filesystem::path& path) {
  std::filesystem::path key = normalize_path(path);
  if (auto it = files_.find(key.native()); it != files_.end()) return &it->second.data;
  auto data = build_file_data(key);
  if (!data) return tl::unexpected(std::move(data.error()));
  // The normalised key is canonical already (or cannot be canonicalised at all).
  std::string canonical = key.native();
  return &store_file(std::move(key).native(), std::move(canonical), std::move(*data));
}

CallGraph::PreparedFile CallGraph::prepare_file(std::string key, std::string canonical, FileCallData data,
                                                std::shared_ptr<const ExportSurface> surface) {
  // Nodes come out of a table of the thread's own, which keeps its buckets for the next file.
  thread_local FileTable entries;
  thread_local CanonicalTable filings;
  auto filed = filings.try_emplace(canonical, key).first;
  auto made = entries
                  .try_emplace(std::move(key),
                               Entry{std::move(data), std::move(canonical), std::move(surface),
                                     data_parallel::thread_ordinal()})
                  .first;
  return PreparedFile{entries.extract(made), filings.extract(filed)};
}

const FileCallData& CallGraph::store_file(std::string key, std::string canonical, FileCallData data,
                                          std::shared_ptr<const ExportSurface> surface) {
  return store_file(prepare_file(std::move(key), std::move(canonical), std::move(data), std::move(surface)));
}

const FileCallData& CallGraph::store_file(PreparedFile prepared) {
  auto placed = files_.insert(std::move(prepared.entry));
  if (!placed.inserted) {
    // The entry of that key is replaced, and with it the caller names the reverse index points to.
    drop_reverse_index();
    forget_file(placed.node.key());
    placed = files_.insert(std::move(placed.node));
  }
  if (placed.position->first != placed.position->second.canonical) ++respelled_;
  // A canonical form filed already keeps its first key.
  canonical_keys_.insert(std::move(prepared.filing));
  return placed.position->second.data;
}

void CallGraph::forget_file(const std::string& key) {
  auto it = files_.find(key);
  if (it == files_.end()) return;
  const std::string canonical = std::move(it->second.canonical);
  if (key != canonical) --respelled_;
  files_.erase(it);
  auto filed = canonical_keys_.find(canonical);
  if (filed == canonical_keys_.end() || filed->second != key) return;
  canonical_keys_.erase(filed);
  // Another spelling of the same file may still be cached: file it instead. With every key its own
  // canonical form, only the canonical form itself can be one, and a change of many files does not
  // look through every entry for each of them.
  if (respelled_ == 0) {
    if (files_.contains(canonical)) canonical_keys_.emplace(canonical, canonical);
    return;
  }
  for (const auto& [other, entry] : files_) {
    if (entry.canonical == canonical) {
      canonical_keys_.emplace(canonical, other);
      break;
    }
  }
}

const FileCallData* CallGraph::cached_file_data(const std::filesystem::path& file) const {
  if (auto it = files_.find(file.native()); it != files_.end()) return &it->second.data;
  const auto canonical = canonical_at(file);
  return canonical ? cached_file_data(file, &canonical->native()) : nullptr;
}

const FileCallData* CallGraph::cached_file_data(const std::filesystem::path& file, const std::string* canonical) const {
  if (auto it = files_.find(file.native()); it != files_.end()) return &it->second.data;
  if (!canonical) return nullptr;
  if (auto it = files_.find(*canonical); it != files_.end()) return &it->second.data;
  if (auto filed = canonical_keys_.find(*canonical); filed != canonical_keys_.end()) {
    return &files_.at(filed->second).data;
  }
  return nullptr;
}

std::shared_ptr<const ExportSurface> CallGraph::cached_export_surface(const std::filesystem::path& canonical) const {
  if (auto it = files_.find(canonical.native()); it != files_.end()) return it->second.surface;
  if (auto filed = canonical_keys_.find(canonical.native()); filed != canonical_keys_.end()) {
    return files_.at(filed->second).surface;
  }
  return nullptr;
}

void CallGraph::invalidate_file(const std::filesystem::path& path) {
  // The reverse-index build stores files under their listed form, build_file under the
  // normalised one: both may be present.
  forget_file(path.native());
  forget_file(normalize_path(path).native());
  drop_reverse_index();
  project_files_.reset();
  project_files_walked_ = false;
  clear_resolution_caches();
}

}  // namespace qor::callgraph
