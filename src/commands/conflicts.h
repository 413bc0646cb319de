// git_conflicts: where the merge conflicts of a repository are. Asks git for the top-level
// directory, the unmerged files and the tracked files that still hold conflict markers, and
// reports each conflict region with numbered context lines. Reads only; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::conflicts {

struct ConflictRegion {
  std::uint32_t start_line = 0;  // the "<<<<<<<" line, 1-based
  std::uint32_t end_line = 0;    // the ">>>>>>>" line
  friend bool operator==(const ConflictRegion&, const ConflictRegion&) = default;
};

// Read leniently: a value of another type than asked counts as absent.
struct ConflictsParams {
  std::uint32_t context_lines = 3;  // lines shown around each conflict region
  std::optional<std::string> path;  // trimmed, never empty; the project root (or cwd) otherwise
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ConflictsParams, protocol::BridgeResponse> read_conflicts_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// The closed conflict regions of a text's lines.
std::vector<ConflictRegion> find_regions(const std::vector<std::string_view>& lines);

}  // namespace qor::commands::conflicts
