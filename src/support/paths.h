// General path helpers shared by every layer: lexical normalisation, component-wise containment,
// lenient canonical forms for paths that may be gone, and the path rules a command runs under.
// They touch only the file system and are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "support/error.h"

namespace qor::paths {

// Lexical normalisation without file-system access: "." dropped, ".." removes a preceding name (or
// "." / "..") and is kept literally when the result is empty or only "/": /p/./q/../r → /p/r,
// /../x stays /../x, /../.. → /.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// True when `root`'s components are the first components of `path` (/w/p is under /w/p, not
// /w/project).
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of `path` after those of `root` (empty for the root itself), or none when `path`
// is not under `root`.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// The canonical form of `path`, or `path` itself when it has none (a missing file).
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The canonical path of what an open descriptor names, as the kernel resolved it when it was opened:
// one system call where canonicalising a path reads every component's link. None when /proc cannot
// tell or the file has been deleted since.
std::optional<std::filesystem::path> path_of_descriptor(int fd);

// The canonical form when the path exists; else the canonical parent joined with the final name
// (a deleted file keeps its directory's canonical form); else the path unchanged.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

// True when the two paths have equal components, or the candidate equals the target's canonical
// form; false when they differ and the target cannot be canonicalised.
bool path_matches(const std::filesystem::path& candidate, const std::filesystem::path& target);

struct PathPolicy {
  // Refuse paths that resolve outside the project root.
  bool restrict_to_project_root = true;
  // The project root as configured; unset before `configure`.
  std::optional<std::filesystem::path> project_root;
};

// How a path a request named becomes the path a module may touch: resolved against the project
// root and checked by the rules the request runs under, or the refusal to answer with. The
// handler builds it from the application context, so the modules below it never see the context.
using PathCheck = std::function<tl::expected<std::filesystem::path, error::QorError>(std::string_view path)>;

}  // namespace qor::paths
