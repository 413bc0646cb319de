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

// The canonical path of what an open descriptor names, as the kernel resolved it when it was opened:
// one system call where canonicalising a path reads every component's link. None when /proc cannot
// tell or the file has been deleted since.
std::optional<std::filesystem::path> path_of_descriptor(int fd);

// Backups' lexical normalisation: "." dropped, ".." removes the plain name before it and stays when
// there is none (/a/../../x → /../x).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// The lenient canonical forms: each is the canonical form when the path has one, and its name
// says what it gives instead for a path that cannot be resolved (a missing file, a dangling link).
//
// Else `path` itself.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);
// Else `path` normalised lexically (normalize_path).
std::filesystem::path canonical_or_normalized(const std::filesystem::path& path);
// Else `path` made absolute against the current directory, then normalised lexically
// (normalize_path).
std::filesystem::path canonical_or_absolute_normalized(const std::filesystem::path& path);
// Else `path` normalised lexically, with ".." at the root staying at the root as the kernel does
// (/a/../../x → /x): "." and empty names dropped, ".." removes the name before it.
std::filesystem::path canonical_or_root_clamped(const std::filesystem::path& path);
// Else the canonical parent joined with the final name (a deleted file keeps its directory's
// canonical form); else `path` itself.
std::filesystem::path canonical_or_parent_joined(const std::filesystem::path& path);
// Else the nearest ancestor that exists (links followed), canonical when it can be, with the
// missing names appended again as they were.
std::filesystem::path canonical_or_existing_ancestor_joined(const std::filesystem::path& path);
// Else the deepest ancestor that resolves, with the names below it appended ("." and ".." below
// it dropped, not applied), normalised lexically (normalize_lexically); `path` normalised that way
// when nothing resolves.
std::filesystem::path canonical_or_resolved_ancestor_joined(const std::filesystem::path& path);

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
