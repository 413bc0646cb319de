// The files the outline of a directory looks at: a walk that takes every file below the directory
// except hidden entries and the directories outlines skip, never follows a link, stops at
// kMaxWalkFiles and keeps the first kMaxDirectoryFiles in path order. In files mode the project's
// ignore rules leave out what they ignore too.
//
// Runs on the caller's thread; keeps no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ignore/matcher.h"

namespace qor::reading {

inline constexpr std::size_t kMaxWalkFiles = 10'000;
inline constexpr std::size_t kMaxDirectoryFiles = 200;

// What the directory walk leaves out by the project's ignore rules (files mode only).
struct IgnoreContext {
  std::optional<std::filesystem::path> canonical_root;
  std::shared_ptr<const ignore::IgnoreMatcher> matcher;  // null: no rules built
};

struct DirectoryFiles {
  std::vector<std::string> paths;     // at most kMaxDirectoryFiles, byte order
  bool walk_truncated = false;        // more files than kMaxDirectoryFiles
  bool collection_truncated = false;  // the walk stopped at kMaxWalkFiles
};

DirectoryFiles collect_directory_files(const std::filesystem::path& dir, const IgnoreContext* ignore);
bool is_ignored(const std::filesystem::path& path, bool is_dir, const IgnoreContext* ignore);

// Path text with invalid UTF-8 replaced and "\" turned into "/".
std::string display_path_text(const std::filesystem::path& path);
// The read command's binary test on the first 4,096 bytes; unreadable or empty files are not binary.
bool looks_binary(const std::filesystem::path& path);

}  // namespace qor::reading
