// The few file-system checks module resolution and entry points make per candidate path. Symbolic
// links are followed; a path that cannot be examined is simply no file. Inside a `ProbeScope` each
// answer is asked of the file system once per run.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "callgraph/resolution_cache.h"

namespace qor::callgraph {

// One listing of the directory (readdir, no stat per entry).
inline std::shared_ptr<const DirectoryEntries> read_directory_entries(const std::filesystem::path& dir) {
  auto entries = std::make_shared<DirectoryEntries>();
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return entries;
  while (const dirent* entry = ::readdir(stream)) entries->types.emplace(entry->d_name, entry->d_type);
  ::closedir(stream);
  entries->listed = true;
  return entries;
}

namespace detail {
struct ParentAnswers;
inline std::optional<std::string> cached_canonical_text(ProbeCache& cache, std::string_view p,
                                                        ParentAnswers* kept = nullptr);

// A path's directory and final name, as text: what parent_path() and filename() give, without the
// allocations, for a path whose final name is a plain name (not empty, "." or ".."); none for the
// others, and for a name without a directory.
struct DirAndName {
  std::string_view dir;
  std::string_view name;
};
inline std::optional<DirAndName> dir_and_name(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = p.substr(0, 1);  // "/name": the root
  return DirAndName{dir, name};
}
}  // namespace detail

// The run's listing of the directory, kept until the run ends. Spellings of one directory
// ("app/../lib", "lib/.", "lib") share one listing, read once under the directory's canonical
// path: module specifiers joined to their importer's directory spell a directory many ways, and
// large directories were read once per spelling.
inline const DirectoryEntries& directory_listing(ProbeCache& cache, std::string_view dir) {
  return *cache.directories.get_ref(dir, [&] {
    const std::optional<std::string> canonical = detail::cached_canonical_text(cache, dir);
    if (!canonical || *canonical == dir) return read_directory_entries(std::filesystem::path(dir));
    return cache.directories.get(*canonical, [&] { return read_directory_entries(*canonical); });
  });
}

// st_mode of the path after links; 0 when it cannot be examined. Only its file type is meant:
// inside a probe scope a plain file or directory of a listed directory is answered from the
// listing (most candidates probed do not exist, and their directory is listed once rather than
// stat'ed per candidate); links, entries of unknown type and directories that cannot be listed
// are stat'ed, once per run.
inline unsigned file_mode_at(std::string_view p) {
  auto probe = [&]() -> unsigned {
    const std::string path(p);
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) : 0U;
  };
  ProbeCache* cache = ProbeScope::current();
  if (!cache) return probe();
  const auto split = detail::dir_and_name(p);
  if (!split) return cache->modes.get(p, probe);
  const DirectoryEntries& listing = directory_listing(*cache, split->dir);
  if (!listing.listed) return cache->modes.get(p, probe);
  auto entry = listing.types.find(split->name);
  if (entry == listing.types.end()) return 0U;
  switch (entry->second) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    default: return cache->modes.get(p, probe);
  }
}
inline unsigned file_mode_at(const std::filesystem::path& p) { return file_mode_at(std::string_view(p.native())); }

inline bool regular_file_at(const std::filesystem::path& p) { return S_ISREG(file_mode_at(p)); }

inline bool directory_at(const std::filesystem::path& p) { return S_ISDIR(file_mode_at(p)); }

namespace detail {

inline std::optional<std::string> canonical_text(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return std::move(c).native();
}

// What cached_canonical_text asked the run's cache about the last parent directory it met, kept
// by a caller that canonicalises many files of one directory in a row: the cache's answers never
// change within its run, and asking them again for every file makes all threads wait on the lock
// of that one directory's key.
struct ParentAnswers {
  const ProbeCache* cache = nullptr;
  std::string dir;
  const DirectoryEntries* listing = nullptr;  // the run's, asked when first needed
  std::optional<std::optional<std::string>> canonical;  // asked when first needed
};

// `kept` (may be null) made ready for `dir` in `cache`.
inline ParentAnswers* answers_for(ParentAnswers* kept, const ProbeCache& cache, std::string_view dir) {
  if (!kept) return nullptr;
  if (kept->cache != &cache || kept->dir != dir) *kept = ParentAnswers{&cache, std::string(dir), nullptr, std::nullopt};
  return kept;
}

// Whether the directory's listing in the run's cache shows `name` as a plain file or directory
// (no link); false when it cannot tell.
inline bool listed_as_no_link(ProbeCache& cache, std::string_view dir, std::string_view name, ParentAnswers* kept) {
  const DirectoryEntries* listing = kept ? kept->listing : nullptr;
  if (!listing) {
    listing = &directory_listing(cache, dir);
    if (kept) kept->listing = listing;
  }
  if (!listing->listed) return false;
  auto entry = listing->types.find(name);
  return entry != listing->types.end() && (entry->second == DT_REG || entry->second == DT_DIR);
}

// The parent's canonical form through the run's cache, or from `kept`.
inline std::optional<std::string> parent_canonical_text(ProbeCache& cache, std::string_view parent,
                                                        ParentAnswers* kept) {
  if (!kept) return cached_canonical_text(cache, parent);
  if (!kept->canonical) kept->canonical = cached_canonical_text(cache, parent);
  return *kept->canonical;
}

// canonical_text through the run's cache: a path whose last component is a plain name of no link
// is its parent's canonical form and that name, so a directory's files cost one listing of the
// directory (shared with file_mode_at), or one lstat each, rather than a look at every component
// of their path.
inline std::optional<std::string> cached_canonical_text(ProbeCache& cache, std::string_view p, ParentAnswers* kept) {
  return cache.canonical.get(p, [&]() -> std::optional<std::string> {
    const auto split = dir_and_name(p);
    if (!p.starts_with('/') || !split || split->dir == p) return canonical_text(std::filesystem::path(p));
    ParentAnswers* answers = answers_for(kept, cache, split->dir);
    if (!listed_as_no_link(cache, split->dir, split->name, answers)) {
      const std::string path(p);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return canonical_text(path);
    }
    std::optional<std::string> dir = parent_canonical_text(cache, split->dir, answers);
    if (!dir) return canonical_text(std::filesystem::path(p));
    if (dir->empty() || dir->back() != '/') dir->push_back('/');
    dir->append(split->name);
    return dir;
  });
}

}  // namespace detail

// The canonical form; none when the path cannot be canonicalised.
inline std::optional<std::filesystem::path> canonical_at(const std::filesystem::path& p) {
  ProbeCache* cache = ProbeScope::current();
  std::optional<std::string> found = cache ? detail::cached_canonical_text(*cache, p.native()) : detail::canonical_text(p);
  if (!found) return std::nullopt;
  return std::filesystem::path(std::move(*found));
}

// The same answer, for a caller that canonicalises many files of one directory in a row and keeps
// `kept` from one call to the next (on one thread).
inline std::optional<std::filesystem::path> canonical_at(const std::filesystem::path& p, detail::ParentAnswers& kept) {
  ProbeCache* cache = ProbeScope::current();
  std::optional<std::string> found = cache ? detail::cached_canonical_text(*cache, p.native(), &kept) : detail::canonical_text(p);
  if (!found) return std::nullopt;
  return std::filesystem::path(std::move(*found));
}

// The canonical form, or the path as composed when it cannot be canonicalised.
inline std::filesystem::path canonical_or_self(const std::filesystem::path& p) { return canonical_at(p).value_or(p); }

}  // namespace qor::callgraph
