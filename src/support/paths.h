// Lexical tests of one path against another, without touching the file system.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qor::paths {

// True when `root`'s components are the first components of `path`: /w/p is under /w/p and /w,
// not under /w/project. The empty component a trailing "/" leaves does not count.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of `path` after those of `root` (empty for the root itself), or none when `path`
// is not under `root`.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

}  // namespace qor::paths
