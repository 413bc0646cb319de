// Where the merge conflicts of a repository are: git is asked for the top-level directory, the
// unmerged files and the tracked files that still hold conflict markers, and each conflict region
// is reported with numbered context lines. Reads only; runs on the caller's thread, each git run
// bounded by a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"
#include "support/paths.h"

namespace qor::reading {

struct ConflictRegion {
  std::uint32_t start_line = 0;  // the "<<<<<<<" line, 1-based
  std::uint32_t end_line = 0;    // the ">>>>>>>" line
  friend bool operator==(const ConflictRegion&, const ConflictRegion&) = default;
};

// The closed conflict regions of a text's lines.
std::vector<ConflictRegion> find_regions(const std::vector<std::string_view>& lines);

struct ConflictsRequest {
  std::filesystem::path base;       // the project root, or the working directory
  std::optional<std::string> path;  // where to look, absolute or relative to `base`; `base` otherwise
  std::uint64_t context_lines = 3;  // lines shown around each region
  paths::PathCheck check;           // the examined path and every conflicted file
};

struct ConflictReport {
  std::string text;
  std::size_t file_count = 0;
  std::size_t conflict_count = 0;
  std::string checked_root;  // the repository's top-level directory
};

// "not_a_git_repository" when a named path lies in no repository, "git_error" when git fails, and
// the path check's refusals.
tl::expected<ConflictReport, error::QorError> find_conflicts(const ConflictsRequest& request);

}  // namespace qor::reading
