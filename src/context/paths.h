// Path checks of the project context: resolving a path an agent named against the project root,
// and refusing it when it leaves the root. The general path helpers they build on (normalisation,
// containment, lenient canonical forms) are in support/paths.h, where the engines reach them too;
// the excluded directory names and the git exclude file are ignore's (ignore/excluded.h,
// ignore/rules.h).
//
// These are free functions over the values they need (the root, the option), so the context's
// members delegate to them and tests call them directly. All are thread-safe; they touch only the
// file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "ignore/excluded.h"
#include "ignore/rules.h"
#include "support/paths.h"
#include "support/protocol.h"

namespace qor::context {

// The bridge's file-change handling still names these under the context.
using ignore::has_excluded_component_below;
using ignore::is_git_exclude_file;

// Resolves `path` (absolute, or relative to the project root) for a command's file access.
// With the option on and a root configured, every symbolic link is resolved and a path that ends
// outside the root, escapes through a link inside the project, or runs through a chain of more than
// 41 links is refused with the complete error response "path_outside_root". With the option off a
// relative path is still joined to the root. Without a root the path comes back unchanged.
tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path(const paths::PathPolicy& policy,
                                                                            std::string_view request_id,
                                                                            std::string_view path);

}  // namespace qor::context
