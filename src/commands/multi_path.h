// Path scopes shared by several commands: a path text naming several paths separated by white
// space, and the files of one language that a list of paths and globs selects (the structural
// search commands), with notes on paths and globs that selected nothing.
//
// Runs on the caller's thread; keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::multi_path {

// Nothing when the text does not split into two or more pieces; else the collapsed roots the
// pieces name, or the answer refusing a piece ("path_not_found" for one that does not exist).
tl::expected<std::optional<std::vector<std::filesystem::path>>, protocol::BridgeResponse> split_space_separated_paths(
    const context::AppContext& ctx, std::string_view request_id, const std::filesystem::path& project_root,
    std::string_view path_text);

// The file extensions of a structural-search language by its name ("rust" → rs); none for an
// unknown name. Extensions compare byte for byte.
const std::vector<std::string_view>* language_extensions(std::string_view language);

struct CollectedFiles {
  std::vector<std::string> files;             // absolute, no duplicates, walk order per root
  std::vector<std::string> scope_warnings;    // "{} → no files", sorted, unique
  bool no_files_matched_scope = false;        // `files` is empty
};

// The files of one language under the paths (relative to the project root or absolute; none =
// the project root), filtered by the override globs. An error answer is returned as the answer.
tl::expected<CollectedFiles, protocol::BridgeResponse> collect_files(
    std::string_view request_id, std::string_view command, const context::AppContext& ctx,
    const std::filesystem::path& project_root, const std::vector<std::string_view>& extensions,
    const std::vector<std::string>& paths, const std::vector<std::string>& globs);

// The language's files under one search root: hidden entries left out, ignore files honoured,
// heavy directories skipped below the root, links not followed; globs (gitignore syntax, "!"
// excludes) override the ignore and hidden rules.
std::vector<std::string> walk_language_files(const std::filesystem::path& project_root,
                                             const std::filesystem::path& search_root,
                                             const std::vector<std::string_view>& extensions,
                                             const std::vector<std::string>& globs);

}  // namespace qor::commands::multi_path
