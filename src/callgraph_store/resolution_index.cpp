#include "callgraph_store/resolution_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "callgraph/fs_probe.h"
#include "callgraph_store/cold_build.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/module_refs.h"
#include "ignore/dir_names.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

// Answers the threads of one resolution share, at most; beyond it each keeps its own.
constexpr std::size_t kSharedExportCacheLimit = 2000000;

}  // namespace

void set_node_ids(FileResolutionIndex& index, const std::vector<NodeIdEntry>& nodes) {
  std::size_t size = 0;
  for (const NodeIdEntry& node : nodes) size += node.id.size();
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  for (const NodeIdEntry& node : nodes) text->append(node.id);
  index.ids_by_scoped_name.clear();
  index.ids_by_name.clear();
  index.ids_by_scoped_name.reserve(nodes.size());
  index.ids_by_name.reserve(nodes.size());
  std::string_view rest = *text;
  for (const NodeIdEntry& node : nodes) {
    const std::string_view id = rest.substr(0, node.id.size());
    rest.remove_prefix(node.id.size());
    index.ids_by_scoped_name.insert_or_assign(std::string(node.scoped_name), id);
    index.ids_by_name.try_emplace(std::string(node.name), id);
  }
  index.node_id_text = std::move(text);
}

FileResolutionIndex file_resolution_entry(const fs::path& root, const FileRows& rows, CandidateCache* cache) {
  FileResolutionIndex index;
  {
    std::vector<NodeIdEntry> nodes;
    nodes.reserve(rows.nodes.size());
    for (const NodeRow& node : rows.nodes) nodes.push_back({node.id, node.name, node.scoped_name});
    set_node_ids(index, nodes);
  }
  for (const RawRef& ref : rows.raw_refs) {
    if (ref.kind == "export_alias" && ref.local_name && ref.requested_name) {
      index.export_aliases.insert_or_assign(*ref.requested_name, *ref.local_name);
    }
  }
  // Import rows come one per import statement, in statement order, carrying the candidate set
  // extraction already computed for the statement's specifier: no second module resolution.
  for (const RawRef& ref : rows.raw_refs) {
    if (ref.kind == "import" && ref.module_path) {
      index.import_targets.insert_or_assign(*ref.module_path, first_existing_candidate(root, ref.candidate_files.get(), cache));
    }
  }
  for (const RawRef& ref : rows.raw_refs) {
    if (ref.kind != "reexport" || !ref.module_path) continue;
    std::optional<std::string> target = first_existing_candidate(root, ref.candidate_files.get(), cache);
    index.import_targets.insert_or_assign(*ref.module_path, target);
    index.reexports.push_back(build_reexport_entry(ref, std::move(target)));
  }
  index.exported_names.insert(rows.call_data.exported_symbols.begin(), rows.call_data.exported_symbols.end());
  index.default_export = rows.call_data.default_export;
  index.lang = rows.lang;
  return index;
}

namespace {

std::optional<std::string> existing_file_key(const fs::path& root, const std::string& key) {
  const fs::path joined = root / key;
  std::error_code ec;
  if (!fs::is_regular_file(joined, ec)) return std::nullopt;
  fs::path canonical = fs::canonical(joined, ec);
  return relative_path(root, ec ? joined : canonical);
}

std::shared_ptr<const DirectoryListing> list_directory(const fs::path& dir) {
  auto listing = std::make_shared<DirectoryListing>();
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return listing;
  listing->entries = callgraph::read_directory_entries(dir);
  if (!listing->entries->listed) return listing;
  listing->canonical = canonical.native();
  listing->listed = true;
  return listing;
}

// `existing_file_key` through the directory's listing: a name the listing lacks is no file, and a
// regular file that is no link is canonical below its directory's canonical path. Links, entries
// of unknown type and directories that cannot be listed ask the file system as before.
std::optional<std::string> listed_file_key(const fs::path& root, const std::string& key, CandidateCache& cache) {
  const fs::path joined = root / key;
  const std::string name = joined.filename().native();
  if (name.empty() || name == "." || name == "..") return existing_file_key(root, key);
  const fs::path dir = joined.parent_path();
  const std::shared_ptr<const DirectoryListing> listing = cache.directories.get(dir.native(), [&] { return list_directory(dir); });
  if (!listing->listed) return existing_file_key(root, key);
  auto entry = listing->entries->types.find(name);
  if (entry == listing->entries->types.end()) return std::nullopt;
  switch (entry->second) {
    case DT_REG: return relative_path(root, fs::path(listing->canonical) / name);
    case DT_LNK:
    case DT_UNKNOWN: return existing_file_key(root, key);
    default: return std::nullopt;
  }
}

}  // namespace

namespace {

// The directory and name `root / key` has when that is plain to see from the bytes: a relative key
// without empty, "." or ".." pieces. Otherwise none, and the path library decides.
struct PlainSplit {
  std::string_view key_dir;  // the key's directory, empty for a key at the root
  std::string_view name;
};

bool plain_relative_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    const std::string_view piece = key.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::optional<PlainSplit> plain_split(const fs::path& root, std::string_view key) {
  const std::string& base = root.native();
  if (base.empty() || base.back() == '/' || !plain_relative_key(key)) return std::nullopt;
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return PlainSplit{{}, key};
  return PlainSplit{key.substr(0, slash), key.substr(slash + 1)};
}

// Whether `dir` is the root's path joined with the key's directory: asked per candidate, most of
// which share their directory with the one before, so the joined path is not built to compare.
bool is_joined(std::string_view dir, std::string_view base, const PlainSplit& split) {
  if (split.key_dir.empty()) return dir == base;
  return dir.size() == base.size() + 1 + split.key_dir.size() && dir.starts_with(base) && dir[base.size()] == '/' &&
         dir.substr(base.size() + 1) == split.key_dir;
}

}  // namespace

std::optional<std::string> first_existing_candidate(const fs::path& root, const KeySet& candidates,
                                                    CandidateCache* cache) {
  // A specifier's candidates mostly lie in one or two directories, and most of them do not exist:
  // a name missing from its directory's listing is answered from the listing, without a lookup
  // under the cache's lock per candidate. Every other candidate asks the cache as before.
  // Kept by the thread from call to call: most calls list one directory, whose path is built here.
  static thread_local std::string listed_dir;
  std::shared_ptr<const DirectoryListing> listing;
  for (const std::string& key : candidates) {
    if (!cache) {
      if (auto found = existing_file_key(root, key)) return found;
      continue;
    }
    if (auto split = plain_split(root, key)) {
      if (!listing || !is_joined(listed_dir, root.native(), *split)) {
        listed_dir.assign(root.native());
        if (!split->key_dir.empty()) listed_dir.append(1, '/').append(split->key_dir);
        listing = cache->directories.get(listed_dir, [&] { return list_directory(listed_dir); });
      }
      if (listing->listed && !listing->entries->types.contains(split->name)) continue;
    }
    if (auto found = cache->keys.get(key, [&] { return listed_file_key(root, key, *cache); })) return found;
  }
  return std::nullopt;
}

std::optional<std::optional<ExportTargetRef>> ExportAnswers::known(File file, const Name& name, int depth) const {
  if (!missing_from_.empty()) {
    if (auto it = missing_from_.find(KeyView{file, name, 0}); it != missing_from_.end() && it->second <= depth) {
      return std::optional<ExportTargetRef>();
    }
  }
  if (auto it = found_.find(KeyView{file, name, depth}); it != found_.end()) return it->second;
  return std::nullopt;
}

void ExportAnswers::make_room() {
  if (found_.empty() && missing_from_.empty()) {
    found_.reserve(first_room_);
    missing_from_.reserve(first_room_ / 4);
  }
}

void ExportAnswers::add_found(File file, const Name& name, int depth, ExportTargetRef target) {
  make_room();
  if (found_.contains(KeyView{file, name, depth})) return;
  found_.emplace(Key{file, std::string(name.text), depth}, target);
}

void ExportAnswers::add_missing(File file, const Name& name, int depth) {
  make_room();
  if (auto it = missing_from_.find(KeyView{file, name, 0}); it != missing_from_.end()) {
    it->second = std::min(it->second, depth);
    return;
  }
  missing_from_.emplace(Key{file, std::string(name.text), 0}, depth);
}

void ExportAnswers::clear() {
  found_.clear();
  missing_from_.clear();
}

void ExportAnswers::reserve(std::size_t answers) {
  found_.reserve(answers);
  missing_from_.reserve(answers / 4);
}

SharedExportCache::SharedExportCache(std::size_t answers) {
  const std::size_t per_shard = std::max<std::size_t>(answers / kShards, 512);
  for (Shard& shard : shards_) shard.answers.reserve(per_shard);
}

std::optional<std::optional<ExportTargetRef>> SharedExportCache::known(File file, const Name& name, int depth) {
  Shard& shard = shard_of(file, name);
  std::lock_guard lock(shard.mutex);
  return shard.answers.known(file, name, depth);
}

bool SharedExportCache::room() { return size_.load(std::memory_order_relaxed) < kSharedExportCacheLimit; }

bool SharedExportCache::add_found(File file, const Name& name, int depth, ExportTargetRef target) {
  if (!room()) return false;
  Shard& shard = shard_of(file, name);
  std::lock_guard lock(shard.mutex);
  const std::size_t before = shard.answers.size();
  shard.answers.add_found(file, name, depth, target);
  size_.fetch_add(shard.answers.size() - before, std::memory_order_relaxed);
  return true;
}

bool SharedExportCache::add_missing(File file, const Name& name, int depth) {
  if (!room()) return false;
  Shard& shard = shard_of(file, name);
  std::lock_guard lock(shard.mutex);
  const std::size_t before = shard.answers.size();
  shard.answers.add_missing(file, name, depth);
  size_.fetch_add(shard.answers.size() - before, std::memory_order_relaxed);
  return true;
}

void SharedExportCache::clear_part(std::size_t part, std::size_t parts) {
  for (std::size_t i = part; i < kShards; i += std::max<std::size_t>(parts, 1)) {
    Shard& shard = shards_[i];
    ExportAnswers answers{0};
    {
      std::lock_guard lock(shard.mutex);
      std::swap(answers, shard.answers);
    }
  }
}

ReexportEntry build_reexport_entry(const RawRef& row, std::optional<std::string> target) {
  ReexportEntry entry;
  entry.target = std::move(target);
  if (row.full_ref) entry.names = parse_reexport_names(row.full_ref.get());
  entry.wildcard = row.wildcard;
  return entry;
}

namespace {

// The crate names one Cargo.toml gives: the [lib] name (the last one), then the package's first
// "name" with "-" made "_" when that differs. Read line by line, not as TOML: a manifest that a
// TOML reader refuses still names its crate.
std::vector<std::string> crate_names_of_manifest(std::string_view manifest) {
  std::optional<std::string> lib_name, package_name;
  bool in_lib = false;
  text::for_each_line(manifest, [&](std::string_view raw) {
    const std::string_view line = text::trim_whitespace(raw);
    if (line.starts_with('[')) {
      in_lib = line == "[lib]";
      return;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    if (text::trim_whitespace(line.substr(0, eq)) != "name") return;
    std::string_view value = text::trim_whitespace(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (in_lib) {
      lib_name = std::string(value);
    } else if (!package_name) {
      package_name = std::string(value);
    }
  });
  std::vector<std::string> names;
  if (lib_name) names.push_back(*lib_name);
  if (package_name) {
    std::replace(package_name->begin(), package_name->end(), '-', '_');
    if (package_name != lib_name) names.push_back(*package_name);
  }
  return names;
}

struct DirIdentity {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const DirIdentity&, const DirIdentity&) = default;
};

}  // namespace

CrateMap build_crate_map(const fs::path& root) {
  CrateMap crates;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  const fs::path& bound = ec ? root : canonical_root;
  std::set<DirIdentity> visited;
  std::vector<fs::path> stack{root};
  bool first = true;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    // Build output, dependencies and git's own files hold no crate of the project; the root is
    // walked whatever its name.
    const std::string name = dir.filename().string();
    const bool at_root = std::exchange(first, false);
    if (!at_root && ignore::dir_names::contains(ignore::dir_names::kCrateWalkSkipped, name)) continue;
    // A link may lead to a directory already walked (a loop) or out of the project (to "/"):
    // each directory is entered once, and only below the root.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!visited.insert(DirIdentity{st.st_dev, st.st_ino}).second) continue;
    const fs::path real = fs::canonical(dir, ec);
    if (ec || !paths::is_under(real, bound)) continue;

    const fs::path manifest = dir / "Cargo.toml";
    if (fs::is_regular_file(manifest, ec)) {
      if (auto content = fs_atomic::read_file(manifest); content && text::is_valid_utf8(*content)) {
        const std::vector<std::string> names = crate_names_of_manifest(*content);
        if (!names.empty()) {
          const fs::path src = dir / "src";
          const fs::path src_canonical = fs::canonical(src, ec);
          const std::string key = relative_path(root, ec ? src : src_canonical);
          for (const std::string& crate : names) crates.try_emplace(crate, key);
        }
      }
    }

    std::vector<fs::path> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) children.push_back(it->path());
    }
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (fs::path& child : children) stack.push_back(std::move(child));
  }
  return crates;
}

ResolutionContext::ResolutionContext(fs::path root, std::unordered_map<std::string, FileResolutionIndex> indexes,
                                     std::unordered_map<std::string, const FileRows*> extractions,
                                     IndexLoader loader)
    : root_(std::move(root)),
      indexes_(std::move(indexes)),
      extractions_(std::move(extractions)),
      loader_(std::move(loader)) {}

const FileResolutionIndex* ResolutionContext::index(const std::string& key) const {
  if (auto it = indexes_.find(key); it != indexes_.end()) return &it->second;
  if (!loader_) return nullptr;
  std::lock_guard lock(loaded_mutex_);
  auto [it, inserted] = loaded_.try_emplace(key);
  if (inserted) it->second = loader_(key);
  return it->second ? &*it->second : nullptr;
}

const FileRows* ResolutionContext::extraction(const std::string& key) const {
  auto it = extractions_.find(key);
  return it == extractions_.end() ? nullptr : it->second;
}

void ResolutionContext::forget_links() {
  if (!links_ready_.load(std::memory_order_relaxed)) return;
  links_.clear();
  links_ready_.store(false, std::memory_order_relaxed);
}

void ResolutionContext::put_index(const std::string& key, FileResolutionIndex index) {
  indexes_.insert_or_assign(key, std::move(index));
  // Remembered answers and links point into the indexes.
  scratch_.exports.answers.clear();
  scratch_.caller = {};
  forget_links();
  // Gathered again when next asked for; a streaming build adds thousands of files in a row.
  if (names_ready_.load(std::memory_order_relaxed)) {
    exportable_.clear();
    names_ready_.store(false, std::memory_order_relaxed);
  }
}

void ResolutionContext::erase_index(const std::string& key) {
  indexes_.erase(key);
  scratch_.exports.answers.clear();
  scratch_.caller = {};
  forget_links();
}

void ResolutionContext::put_extraction(const std::string& key, const FileRows* rows) {
  extractions_.insert_or_assign(key, rows);
  scratch_.caller = {};
}

void ResolutionContext::erase_extraction(const std::string& key) {
  extractions_.erase(key);
  scratch_.caller = {};
  // The local name index points into the extraction's texts.
  if (scratch_.local_names.file == key) {
    scratch_.local_names.file.clear();
    scratch_.local_names.by_name.clear();
  }
}

bool ResolutionContext::may_export(const callgraph::HashedText& name) const {
  if (loader_) return true;
  if (!names_ready_.load(std::memory_order_acquire)) {
    std::lock_guard lock(names_mutex_);
    if (!names_ready_.load(std::memory_order_relaxed)) {
      // An erased index's names may stay: a name too many only costs the lookup it would have cost.
      bool any_default = false;
      for (const auto& [key, index] : indexes_) {
        exportable_.insert(index.exported_names.begin(), index.exported_names.end());
        for (const auto& [exported, local] : index.export_aliases) exportable_.insert(exported);
        for (const ReexportEntry& entry : index.reexports) {
          for (const auto& [exported, source] : entry.names) exportable_.insert(exported);
        }
        any_default = any_default || index.default_export.has_value();
      }
      if (any_default) exportable_.insert("default");
      names_ready_.store(true, std::memory_order_release);
    }
  }
  return exportable_.find(name) != exportable_.end();
}

const ResolutionContext::ReexportLinks* ResolutionContext::reexport_links(const FileResolutionIndex& file) const {
  if (loader_ || file.reexports.empty()) return nullptr;
  if (!links_ready_.load(std::memory_order_acquire)) {
    std::lock_guard lock(links_mutex_);
    if (!links_ready_.load(std::memory_order_relaxed)) {
      for (const auto& [key, each] : indexes_) {
        if (each.reexports.empty()) continue;
        ReexportLinks& links = links_[&each];
        links.targets.reserve(each.reexports.size());
        for (const ReexportEntry& entry : each.reexports) {
          const FileResolutionIndex* target = entry.target ? index(*entry.target) : nullptr;
          const bool leaf = !target || target->reexports.empty();
          links.targets.push_back({target, leaf});
          if (!target || !leaf || !entry.wildcard) continue;
          links.leaf_names.insert(target->exported_names.begin(), target->exported_names.end());
          for (const auto& [exported, local] : target->export_aliases) links.leaf_names.insert(exported);
          if (target->default_export) links.leaf_names.insert("default");
        }
      }
      links_ready_.store(true, std::memory_order_release);
    }
  }
  auto it = links_.find(&file);
  return it == links_.end() ? nullptr : &it->second;
}

const CrateMap& ResolutionContext::crate_map() const {
  std::call_once(crate_map_once_, [this] { crate_map_ = build_crate_map(root_); });
  return crate_map_;
}

std::unique_ptr<ResolutionContext> resolution_context_for(const fs::path& root, const std::vector<FileRows>& rows) {
  std::unordered_map<std::string, FileResolutionIndex> indexes;
  std::unordered_map<std::string, const FileRows*> extractions;
  indexes.reserve(rows.size());
  extractions.reserve(rows.size());
  // Made on the build pool, as a build makes them beside extraction. The maps' entries are made
  // meanwhile on a thread of their own (a node and a key per file, one after the other), and the
  // indexes moved into them afterwards.
  std::vector<FileResolutionIndex*> slots(rows.size());
  std::jthread entries([&] {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      extractions.insert_or_assign(rows[i].key, &rows[i]);
      slots[i] = &indexes.try_emplace(rows[i].key).first->second;
    }
  });
  CandidateCache candidates;
  std::vector<FileResolutionIndex> made(rows.size());
  for_each_on_build_pool(rows.size(), std::thread::hardware_concurrency(),
                         [&](std::size_t i) { made[i] = file_resolution_entry(root, rows[i], &candidates); });
  entries.join();
  // In record order: a later record with the same key replaces the earlier one.
  for (std::size_t i = 0; i < rows.size(); ++i) *slots[i] = std::move(made[i]);
  return std::make_unique<ResolutionContext>(root, std::move(indexes), std::move(extractions));
}

}  // namespace qor::callgraph_store
