// Path checks of the project context: resolving a path an agent named against the project root
// (and refusing it when it leaves the root), the git exclude file, and the fixed list of directory
// names no project scan looks into. The general path helpers they build on (normalisation,
// containment, lenient canonical forms) are in support/paths.h, where the engines reach them too.
//
// These are free functions over the values they need (the root, the option, the git common
// directory), so the context's members delegate to them and tests call them directly.
// All are thread-safe; they touch only the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "support/paths.h"
#include "support/protocol.h"

namespace qor::context {

// True when a normal component is exactly ".git", ".gsd", "target", ".vesquin", ".opencode" or
// "node_modules" (".github" and "targets" do not count).
bool has_excluded_component(const std::filesystem::path& path);
// The same test over the components below `root` when `path` lies under it, so a project that
// itself sits below a directory named "target" or "node_modules" keeps its files; over the whole
// path otherwise.
bool has_excluded_component_below(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// The git exclude file of the project: <git common dir>/info/exclude for a linked worktree, else
// <root>/.git/info/exclude.
std::filesystem::path git_exclude_file(const std::optional<std::filesystem::path>& git_common_dir,
                                       const std::filesystem::path& root);
bool is_git_exclude_file(const std::optional<std::filesystem::path>& git_common_dir,
                         const std::filesystem::path& root, const std::filesystem::path& path);

// Resolves `path` (absolute, or relative to the project root) for a command's file access.
// With the option on and a root configured, every symbolic link is resolved and a path that ends
// outside the root, escapes through a link inside the project, or runs through a chain of more than
// 41 links is refused with the complete error response "path_outside_root". With the option off a
// relative path is still joined to the root. Without a root the path comes back unchanged.
tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path(const paths::PathPolicy& policy,
                                                                            std::string_view request_id,
                                                                            std::string_view path);

}  // namespace qor::context
