#include "search_index/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <unordered_set>

#include <oneapi/tbb/parallel_for.h>

#include "ignore/project_walk.h"
#include "parser/freshness.h"
#include "search_index/ignore_fingerprint.h"
#include "search_index/trigram.h"
#include "support/binary_sample.h"
#include "support/git.h"
#include "support/log.h"
#include "support/paths.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::search_index";
constexpr std::uint64_t kMaxFiles = std::uint64_t{1} << 32;

struct Meta {
  bool regular = false;
  std::uint64_t size = 0;
  parser::Mtime mtime;
};

// Follows symbolic links.
std::optional<Meta> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Meta m;
  m.regular = S_ISREG(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    m.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return m;
}

// What one read of a file gave: left out, listed without content, or its content.
struct FileRead {
  enum class Kind { Skip, Unindexed, Content } kind = Kind::Skip;
  std::uint64_t size = 0;
  std::string content;
};

FileRead read_for_index(const std::string& path, std::uint64_t max_file_size) {
  FileRead out;
  auto meta = stat_path(path);
  if (!meta || !meta->regular) return out;
  const std::uint64_t n = meta->size;
  out.size = n;
  std::ifstream in(path, std::ios::binary);
  if (n > 0) {
    if (!in) {
      out.kind = FileRead::Kind::Unindexed;
      return out;
    }
    std::string head(std::min<std::uint64_t>(n, kBinaryProbeBytes), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || head.empty() || binary_sample::is_binary(head)) {
      out.kind = FileRead::Kind::Unindexed;
      return out;
    }
    if (n > max_file_size) {
      out.kind = FileRead::Kind::Unindexed;
      return out;
    }
    // The rest, to the end of the file whatever its size is now.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return out;
    head += rest;
    out.content = std::move(head);
    if (binary_sample::is_binary(out.content)) {
      out.kind = FileRead::Kind::Unindexed;
      return out;
    }
  }
  out.kind = FileRead::Kind::Content;
  return out;
}

}  // namespace

SearchIndex::SearchIndex(fs::path root_, std::string fingerprint, std::uint64_t max_size)
    : root(std::move(root_)), ignore_fingerprint(std::move(fingerprint)), max_file_size(max_size) {}

std::optional<std::uint32_t> SearchIndex::register_file(const fs::path& path, std::uint64_t fallback_size) {
  if (files.size() >= kMaxFiles) return std::nullopt;
  IndexedFile entry;
  entry.path = path.native();
  if (auto meta = stat_path(entry.path)) {
    entry.size = meta->size;
    entry.mtime = meta->mtime;
  } else {
    entry.size = fallback_size;
  }
  const auto id = static_cast<std::uint32_t>(files.size());
  path_ids[entry.path] = id;
  files.push_back(std::move(entry));
  file_trigrams.emplace_back();
  return id;
}

void SearchIndex::add_unindexed_file(const fs::path& path, std::uint64_t size) {
  auto id = register_file(path, size);
  if (!id) return;
  unindexed.insert(*id);
  file_trigrams[*id].clear();
}

SearchIndex::FileKeys SearchIndex::extract(std::string_view content) {
  // One 64-bit word per window (key, next bit, offset bit), sorted so equal keys meet.
  std::vector<std::uint64_t> windows;
  windows.reserve(content.size());
  for_each_trigram(content, [&](std::uint32_t key, std::uint8_t following, std::size_t i) {
    windows.push_back((std::uint64_t{key} << 16) | (std::uint64_t{next_byte_bit(following)} << 8) |
                      (1u << (i % 8)));
  });
  std::sort(windows.begin(), windows.end());
  FileKeys out;
  for (std::uint64_t w : windows) {
    const auto key = static_cast<std::uint32_t>(w >> 16);
    if (out.keys.empty() || out.keys.back() != key) {
      out.keys.push_back(key);
      out.next.push_back(0);
      out.loc.push_back(0);
    }
    out.next.back() |= static_cast<std::uint8_t>(w >> 8);
    out.loc.back() |= static_cast<std::uint8_t>(w);
  }
  return out;
}

void SearchIndex::add_postings(std::uint32_t id, FileKeys keys) {
  for (std::size_t i = 0; i < keys.keys.size(); ++i) {
    auto& list = postings[keys.keys[i]];
    const bool in_order = list.empty() || list.back().file_id < id;
    list.push_back({id, keys.next[i], keys.loc[i]});
    if (!in_order) {
      std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) { return a.file_id < b.file_id; });
    }
  }
  file_trigrams[id] = std::move(keys.keys);
  unindexed.erase(id);
}

void SearchIndex::index_file_content(const fs::path& path, std::string_view content) {
  remove_file(path);
  auto id = register_file(path, content.size());
  if (!id) return;
  files[*id].content_hash = parser::content_hash_of(content);
  add_postings(*id, extract(content));
}

void SearchIndex::remove_file(const fs::path& path) {
  const fs::path lookup = paths::canonicalize_lenient(path);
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
    for (std::uint32_t key : file_trigrams[id]) {
      auto it = postings.find(key);
      if (it == postings.end()) continue;
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [id](const Posting& p) { return p.file_id == id; }),
                 list.end());
      if (list.empty()) postings.erase(it);
    }
    file_trigrams[id] = {};
  }
  unindexed.erase(id);
  if (id < files.size()) files[id] = IndexedFile{};
}

void SearchIndex::update_file(const fs::path& path) {
  remove_file(path);
  FileRead read = read_for_index(path.native(), max_file_size);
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

SearchIndex SearchIndex::cold_build(const fs::path& root_in, std::uint64_t max_size) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::path build_root = fs::canonical(root_in, ec);
  if (ec) build_root = root_in;
  SearchIndex index(build_root, search_index::ignore_fingerprint(build_root), max_size);
  const std::vector<std::string> listed = ignore::list_project_files(build_root);

  // Reading and trigram extraction run on the pool; registration keeps the walk's order, so the
  // ids (and the cache file) are the same on every build of the same tree.
  struct Prepared {
    FileRead::Kind kind = FileRead::Kind::Skip;
    std::uint64_t size = 0;
    parser::ContentHash hash{};
    FileKeys keys;
  };
  std::vector<Prepared> prepared(listed.size());
  tbb::parallel_for(std::size_t{0}, listed.size(), [&](std::size_t i) {
    FileRead read = read_for_index(listed[i], max_size);
    Prepared& p = prepared[i];
    p.kind = read.kind;
    p.size = read.kind == FileRead::Kind::Content ? read.content.size() : read.size;
    if (read.kind == FileRead::Kind::Content) {
      p.hash = parser::content_hash_of(read.content);
      p.keys = extract(read.content);
    }
  });
  for (std::size_t i = 0; i < listed.size(); ++i) {
    Prepared& p = prepared[i];
    if (p.kind == FileRead::Kind::Skip) continue;
    // The walk lists each path once, so there is nothing to remove first.
    auto id = index.register_file(listed[i], p.size);
    if (!id) continue;
    if (p.kind == FileRead::Kind::Unindexed) {
      index.unindexed.insert(*id);
      continue;
    }
    index.files[*id].content_hash = p.hash;
    index.add_postings(*id, std::move(p.keys));
  }
  index.git_head = git::output(build_root, {"rev-parse", "HEAD"});
  index.ready = true;
  if (log::enabled(log::Level::Info, kTarget)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kTarget, "search index cold build: {} files, {} trigrams, {} ms",
              listed.size(), index.postings.size(), ms);
  }
  return index;
}

void SearchIndex::refresh_stale_files() {
  const std::vector<std::string> listed = ignore::list_project_files(root);
  const std::unordered_set<std::string> on_disk(listed.begin(), listed.end());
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

std::size_t SearchIndex::posting_count(std::uint32_t key) const {
  auto it = postings.find(key);
  return it == postings.end() ? 0 : it->second.size();
}

std::vector<std::uint32_t> SearchIndex::trigram_candidates(std::uint32_t key, std::uint8_t mask) const {
  std::vector<std::uint32_t> out;
  auto it = postings.find(key);
  if (it == postings.end()) return out;
  out.reserve(it->second.size());
  for (const Posting& p : it->second) {
    if (p.file_id >= files.size() || !files[p.file_id].live()) continue;
    if (mask != 0 && (p.next_mask & mask) == 0) continue;
    out.push_back(p.file_id);
  }
  return out;
}

std::vector<std::uint32_t> intersect_sorted(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<std::uint32_t> union_sorted(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace qor::search_index
