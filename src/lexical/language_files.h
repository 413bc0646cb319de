// The files of one language that a list of paths and globs selects (the structural search's
// scope), with notes on paths and globs that selected nothing.
//
// Runs on the caller's thread; keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"
#include "support/paths.h"

namespace qor::lexical {

struct CollectedFiles {
  std::vector<std::string> files;           // absolute, no duplicates, walk order per root
  std::vector<std::string> scope_warnings;  // "{} → no files", sorted, unique
  bool no_files_matched_scope = false;      // `files` is empty
};

// The files with one of `extensions` under the paths (relative to the project root or absolute;
// none = the project root), filtered by the override globs. "path_not_found" (worded for
// `command`) for a path that does not exist; a path check's refusal.
tl::expected<CollectedFiles, error::QorError> collect_files(std::string_view command,
                                                            const std::filesystem::path& project_root,
                                                            const std::vector<std::string_view>& extensions,
                                                            const std::vector<std::string>& paths,
                                                            const std::vector<std::string>& globs,
                                                            const paths::PathCheck& check);

// The language's files under one search root: hidden entries left out, ignore files honoured,
// heavy directories skipped below the root, links not followed; globs (gitignore syntax, "!"
// excludes) override the ignore and hidden rules.
std::vector<std::string> walk_language_files(const std::filesystem::path& project_root,
                                             const std::filesystem::path& search_root,
                                             const std::vector<std::string_view>& extensions,
                                             const std::vector<std::string>& globs);

}  // namespace qor::lexical
