/*
 * Gathers the paths of a checkpoint request into lists. Taking and restoring both collect path
 * texts and pass them through one shared check, which yields either the whole list or the first
 * refusal. The listing side checks nothing and only makes paths absolute for display.
 */
#include "checkpoint/file_sets.h"

#include <algorithm>
#include <system_error>

namespace qor::checkpoint {

namespace fs = std::filesystem;

namespace {

tl::expected<std::vector<fs::path>, error::QorError> check_all(const std::vector<std::string>& texts,
                                                               const paths::PathCheck& check) {
  std::vector<fs::path> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto path = check(text);
    if (!path) return tl::unexpected(std::move(path.error()));
    out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace

tl::expected<std::vector<fs::path>, error::QorError> files_to_take(std::vector<std::string> given,
                                                                   const backup::BackupStore& backups,
                                                                   std::string_view session_id,
                                                                   const paths::PathCheck& check) {
  if (given.empty()) {
    // Tracked files go through the same check as named ones. A session that tracks nothing gives
    // an empty list, not an error.
    for (const auto& f : backups.tracked_files(session_id)) given.push_back(f.native());
  }
  return check_all(given, check);
}

tl::expected<std::vector<fs::path>, error::QorError> files_to_restore(const Checkpoint& checkpoint,
                                                                      const paths::PathCheck& check) {
  std::vector<std::string> texts;
  for (const auto& path : checkpoint.file_paths()) texts.push_back(path.native());
  return check_all(texts, check);
}

std::vector<fs::path> listed_paths(const Checkpoint& checkpoint) {
  std::error_code ec;
  // With the error code, an unreadable working directory does not throw; a relative path `a` is
  // then joined to "." and not to `cwd`.
  const fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> paths;
  for (const auto& path : checkpoint.file_paths()) {
    paths.push_back(paths::normalize_path(path.is_absolute() ? path : (ec ? fs::path(".") : cwd) / path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qor::checkpoint
