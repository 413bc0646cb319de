/*
 * Checks a stored file set against the current candidates in both directions, first stored to
 * candidate with a content check, then candidate to stored. Both sides must spell a path alike, so
 * candidate_file_map's keys have the form of StoredStamp::file_path.
 */
#include "inspect/manager/aggregate_freshness.h"

#include <set>

#include "parser/freshness.h"
#include "support/hash.h"
#include "support/paths.h"

namespace qor::inspect::manager {

namespace fs = std::filesystem;

bool FreshnessMemo::matches(const fs::path& path, const parser::FileStamp& stamp) {
  std::string key = path.native();
  // A path cannot contain a NUL, so the path and the stamp text after it never run together into
  // another pair's key.
  key += '\0';
  key += std::to_string(stamp.size) + ':' + std::to_string(stamp.mtime.sec) + '.' + std::to_string(stamp.mtime.nsec);
  key += ':' + hash::to_hex(stamp.content_hash);
  const auto it = answers_.find(key);
  if (it != answers_.end()) return it->second;
  using Kind = parser::FileFreshness::Kind;
  const Kind kind = parser::check_file_freshness(path, stamp, /*force_content_check=*/true).kind;
  const bool fresh = kind == Kind::Unchanged || kind == Kind::Touched;
  answers_.emplace(std::move(key), fresh);
  return fresh;
}

std::map<std::string, fs::path> candidate_file_map(const fs::path& root, const std::vector<fs::path>& candidates) {
  std::map<std::string, fs::path> out;
  for (const fs::path& file : candidates) {
    const auto rel = paths::relative_below(file, root);
    out.emplace(rel ? rel->generic_string() : file.generic_string(), file);
  }
  return out;
}

bool aggregate_is_fresh(const fs::path& root, const std::vector<StoredStamp>& stored,
                        const std::map<std::string, fs::path>& candidates, FreshnessMemo& memo) {
  if (candidates.empty()) return true;
  std::set<std::string_view> stored_paths;
  for (const StoredStamp& s : stored) {
    if (!candidates.count(s.file_path)) return false;
    // An absolute stored path is a file outside the root, matching the whole-path fallback in
    // candidate_file_map.
    const fs::path file = !s.file_path.empty() && s.file_path.front() == '/' ? fs::path(s.file_path) : root / s.file_path;
    if (!memo.matches(file, s.stamp)) return false;
    stored_paths.insert(s.file_path);
  }
  // Comparing names rather than sizes matters when a stored path repeats: stored a, a against
  // candidates a, b has equal sizes, yet b is missing.
  for (const auto& [text, path] : candidates)
    if (!stored_paths.count(text)) return false;
  return true;
}

}  // namespace qor::inspect::manager
