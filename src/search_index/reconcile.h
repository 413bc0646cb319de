// Turning what the build thread was given (a cached index or none, the head git reports now) into
// an up-to-date ready index: a refresh of the cache when the commit is the same, the cache patched
// with git's list of changes when it moved, a cold build when nothing usable is left.
// Runs on the build thread; the index it works on is its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "search_index/index.h"

namespace qor::search_index {

// True for a full or abbreviated commit id: 4 to 64 hexadecimal digits. Anything else read from a
// cache file never reaches a git command line.
bool is_commit_id(std::string_view text);

// Applies `git diff --name-status -M old..new` to the index: renames move, deletions go, every
// other change is re-read from disk. False when git cannot tell (or a head is not a commit id).
bool apply_git_changes(SearchIndex& index, const std::filesystem::path& root, const std::string& old_head,
                       const std::string& new_head);

// The index the build thread hands on, always ready.
SearchIndex reconcile_or_build(std::optional<SearchIndex> cached, const std::filesystem::path& root,
                               const std::optional<std::string>& current_head, std::uint64_t max_file_size);

}  // namespace qor::search_index
