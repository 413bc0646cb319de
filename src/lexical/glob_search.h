// glob's search: the files whose path matches one glob pattern under one or several roots,
// newest first, from a ready index for a root inside the project and by walking otherwise, and
// the text rendering grouped by directory.
//
// Runs on the caller's thread; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lexical/executor.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::lexical {

// The matching files under one search root, newest first (at most 101 for a root outside the
// project). A ready index answers for a root inside the project; otherwise the root is walked.
// Only the first `ordered` are sure to be in order: a caller that shows the first hundred of many
// files need not have all of them sorted.
std::vector<std::string> collect_matches(const IndexAccess& index, const std::filesystem::path& project_root,
                                         const std::filesystem::path& search_root, const std::string& pattern,
                                         std::size_t ordered = SIZE_MAX);

// The rendering of the kept files (without the truncation note).
std::string format_text(const std::vector<std::string>& files, const std::filesystem::path& project_root,
                        const std::string& pattern);

struct GlobOutcome {
  std::vector<std::string> files;  // at most 100, newest first
  std::size_t total = 0;           // before the cut
  bool truncated = false;
  bool holds_files = false;  // some root holds a file the walk rules admit, whatever the pattern
  std::string text;
};

// The whole search: `path` names the roots (absent: the project). "invalid_request" for a
// pattern that is no glob, "path_not_found" for a root that does not exist, a path check's
// refusal.
tl::expected<GlobOutcome, error::QorError> glob_files(const IndexAccess& index, const std::filesystem::path& project_root,
                                                      const std::string& pattern,
                                                      const std::optional<std::string>& path,
                                                      const paths::PathCheck& check);

}  // namespace qor::lexical
