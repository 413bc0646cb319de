// "glob": the files whose path matches one glob pattern under one or several roots, newest first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::glob {

struct GlobParams {
  std::string pattern;              // required
  std::optional<std::string> path;  // a non-text value counts as absent
};
tl::expected<GlobParams, protocol::BridgeResponse> read_glob_params(const protocol::RawRequest& req);

// The matching files under one search root, newest first (at most 101 for a root outside the
// project). A ready index answers for a root inside the project; otherwise the root is walked.
std::vector<std::string> collect_matches(const context::AppContext& ctx, const std::filesystem::path& project_root,
                                         const std::filesystem::path& search_root, const std::string& pattern);

// The rendering of the kept files (without the truncation note).
std::string format_text(const std::vector<std::string>& files, const std::filesystem::path& project_root,
                        const std::string& pattern);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::glob
