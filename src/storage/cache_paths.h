// Paths as the on-disk caches store them: relative to the project root, normal components only,
// so a cache file never names a place outside the project and survives a moved checkout.
// Pure path functions (resolve_cached_path also asks the file system); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qor::storage {

// The path rebuilt from its normal components, "." dropped; absent when it is absolute, has a ".."
// component or ends up empty.
std::optional<std::filesystem::path> sanitize_relative_path(const std::filesystem::path& path);

// `file` relative to `root`, both normalised lexically first; absent when it is not under the root.
std::optional<std::filesystem::path> relative_cache_path(const std::filesystem::path& root,
                                                         const std::filesystem::path& file);

// The root joined with a stored relative path (normalised). A candidate that resolves through
// symbolic links is accepted only when its canonical form lies under the root (as given or
// canonical); one that does not exist, when it lies under the normalised root.
std::optional<std::filesystem::path> resolve_cached_path(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative);

// The error text of a cached path too long for its length field.
inline constexpr std::string_view kCachedPathTooLarge = "cached path too large";

}  // namespace qor::storage
