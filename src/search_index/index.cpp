/*
 * Keeps the file table, the path lookup, the posting lists and the per-file key lists in step as
 * files are added, changed and removed. A re-read drops the old entry first, then reads the file
 * and registers it under a new id, with or without content. Reconciling a loaded index compares
 * its table with a fresh listing, collects the differences, and only then applies them through the
 * same removal and update steps.
 */
#include "search_index/index.h"

#include <algorithm>
#include <unordered_set>

#include "ignore/project_walk.h"
#include "parser/freshness.h"
#include "search_index/file_scan.h"
#include "support/log.h"
#include "support/paths.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::search_index";
// Ids are 32 bits wide: the last one is 4294967295, and one more would wrap to 0. Tombstones count
// towards the limit, since they keep their slots.
constexpr std::uint64_t kMaxFiles = std::uint64_t{1} << 32;

}  // namespace

SearchIndex::SearchIndex(fs::path root_, std::string fingerprint, std::uint64_t max_size)
    : root(std::move(root_)), ignore_fingerprint(std::move(fingerprint)), max_file_size(max_size) {}

// The size and time on disk win; `fallback_size` and a zero time serve only when the stat fails.
std::optional<std::uint32_t> SearchIndex::register_file(const fs::path& path, std::uint64_t fallback_size) {
  if (auto meta = stat_for_index(path.native())) return append_file(path.native(), meta->size, meta->mtime);
  return append_file(path.native(), fallback_size, {});
}

// Expects `path` to be unregistered: a second call would repoint `path_ids` and leave the earlier
// slot live.
std::optional<std::uint32_t> SearchIndex::append_file(std::string path, std::uint64_t size, parser::Mtime mtime) {
  if (files.size() >= kMaxFiles) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(files.size());
  // Must come before the next statement, which moves `path` away.
  path_ids[path] = id;
  files.push_back(IndexedFile{std::move(path), mtime, size, {}});
  // Grows together with `files`, so one id indexes both.
  file_trigrams.emplace_back();
  return id;
}

void SearchIndex::add_unindexed_file(const fs::path& path, std::uint64_t size) {
  auto id = register_file(path, size);
  if (!id) return;
  unindexed.insert(*id);
  file_trigrams[*id].clear();
}

void SearchIndex::add_postings(std::uint32_t id, FileKeys keys) {
  // Reads `keys.keys` before the next line moves it. The new id is higher than every earlier one,
  // which keeps the posting lists ascending.
  postings.add(id, keys.keys, keys.next, keys.loc);
  file_trigrams[id] = std::move(keys.keys);
  unindexed.erase(id);
}

void SearchIndex::index_file_content(const fs::path& path, std::string_view content) {
  remove_file(path);
  auto id = register_file(path, content.size());
  if (!id) return;
  files[*id].content_hash = parser::content_hash_of(content);
  // Kept per thread so that its table is reused from file to file without a lock.
  thread_local TrigramCollector collector;
  add_postings(*id, collector.collect(content));
}

void SearchIndex::remove_file(const fs::path& path) {
  // Three spellings are tried in turn, the canonical one first, then the path as given, then its
  // normalized form. The first hit supplies the id, and its lookup entry goes at once.
  const fs::path lookup = paths::canonical_or_parent_joined(path);
  std::uint32_t id = 0;
  if (auto it = path_ids.find(lookup.native()); it != path_ids.end()) {
    id = it->second;
    path_ids.erase(it);
  } else if (auto it2 = path_ids.find(path.native()); it2 != path_ids.end()) {
    id = it2->second;
    path_ids.erase(it2);
  } else if (auto it3 = path_ids.find(paths::normalize_path(path).native()); it3 != path_ids.end()) {
    id = it3->second;
    path_ids.erase(it3);
  } else {
    return;
  }
  if (id < file_trigrams.size()) {
    // The stored keys tell which posting lists hold this id, so they are cleared only afterwards.
    postings.remove(id, file_trigrams[id]);
    file_trigrams[id] = {};
  }
  unindexed.erase(id);
  // The empty path marks the slot as a tombstone.
  if (id < files.size()) files[id] = IndexedFile{};
}

void SearchIndex::update_file(const fs::path& path) {
  remove_file(path);
  // Must outlive `read`, whose content is a view into it.
  ReadBuffer buffer;
  FileRead read = read_for_index(path.native(), max_file_size, buffer);
  switch (read.kind) {
    case FileRead::Kind::Skip:
      return;
    case FileRead::Kind::Unindexed:
      add_unindexed_file(path, read.size);
      return;
    case FileRead::Kind::Content:
      index_file_content(path, read.content);
      return;
  }
}

void SearchIndex::refresh_stale_files() {
  const std::vector<std::string> listed = ignore::list_project_files(root);
  const std::unordered_set<std::string> on_disk(listed.begin(), listed.end());
  // Paths are copied and handled after the loop, because updating appends to `files` and removing
  // blanks entries, either of which would upset the iteration.
  std::vector<std::string> stale, vanished;
  for (auto& entry : files) {
    if (!entry.live()) continue;
    if (!on_disk.contains(entry.path)) {
      vanished.push_back(entry.path);
      continue;
    }
    auto fresh = parser::check_file_freshness(entry.path, entry.stamp(), true);
    using Kind = parser::FileFreshness::Kind;
    if (fresh.kind == Kind::Changed || fresh.kind == Kind::Missing) {
      stale.push_back(entry.path);
    } else if (fresh.kind == Kind::Touched) {
      // Only the stamp is renewed; the content hash, id and postings stay valid.
      entry.mtime = fresh.mtime;
      entry.size = fresh.size;
    }
  }
  for (const auto& p : vanished) remove_file(p);
  for (const auto& p : stale) {
    if (on_disk.contains(p)) {
      update_file(p);
    } else {
      remove_file(p);
    }
  }
  for (const auto& p : listed) {
    // Unindexed files are in `path_ids` too, so they are not read again here as new.
    if (!path_ids.contains(p)) update_file(p);
  }
  if (!stale.empty() && log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, "search index: refreshed {} stale file(s) from disk cache",
              stale.size());
  }
}

std::vector<std::uint32_t> SearchIndex::sorted_file_ids() const {
  // The live slots are exactly the registered paths; walking the table gives them in id order.
  std::vector<std::uint32_t> ids;
  ids.reserve(path_ids.size());
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    if (files[id].live()) ids.push_back(id);
  }
  return ids;
}

// Both inputs must be ascending. An id in both appears once: {1, 3} and {3, 5} give {1, 3, 5}.
std::vector<std::uint32_t> union_sorted(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace qor::search_index
