// The roots a lexical search runs over: the project root it is measured against, the roots a path
// parameter names (one path, a list, or one text holding several paths separated by white space),
// each checked by the caller's rules and required to exist.
//
// Plain functions on the caller's thread; nothing is kept.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lexical/records.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::lexical {

// The configured project root, else the working directory (empty when unreadable), canonical
// when that succeeds.
std::filesystem::path canonical_project_root(const std::optional<std::filesystem::path>& configured_root);

// Nothing when the text does not split into two or more pieces; else the collapsed roots the
// pieces name, or the refusal of a piece ("path_not_found" for one that does not exist).
tl::expected<std::optional<std::vector<std::filesystem::path>>, error::QorError> split_space_separated_paths(
    const std::filesystem::path& project_root, std::string_view path_text, const paths::PathCheck& check);

// The roots one path text names: the path when it exists, else the paths it splits into, else
// the path as it is (which the caller finds missing).
tl::expected<std::vector<std::filesystem::path>, error::QorError> roots_of_path_text(
    const std::filesystem::path& project_root, const std::string& path_text, const paths::PathCheck& check);

struct ResolvedPaths {
  std::vector<GrepRoot> roots;  // at least one, in the order named
  std::uint64_t per_root_max_results = 0;
};

// grep's roots: `path` is the parameter's value (absent = the project), a text or an array of
// texts. "invalid_request" for another type, "path_not_found" for a root that does not exist.
tl::expected<ResolvedPaths, error::QorError> resolve_paths(const std::filesystem::path& project_root,
                                                           const nlohmann::json* path, std::uint64_t max_results,
                                                           const paths::PathCheck& check);

}  // namespace qor::lexical
