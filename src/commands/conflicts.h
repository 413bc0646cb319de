// git_conflicts: where the merge conflicts of a repository are. Asks git for the top-level
// directory, the unmerged files and the tracked files that still hold conflict markers, and
// reports each conflict region with numbered context lines. Reads only; main thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// The closed conflict regions of a text's lines.
std::vector<ConflictRegion> find_regions(const std::vector<std::string_view>& lines);

}  // namespace qor::commands::conflicts
