// git_conflicts: where the merge conflicts of a repository are. Asks git for the top-level
// directory, the unmerged files and the tracked files that still hold conflict markers, and
// reports each conflict region with numbered context lines. Reads only; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::conflicts {

// Read leniently: a value of another type than asked counts as absent.
struct ConflictsParams {
  std::uint32_t context_lines = 3;  // lines shown around each conflict region
  std::optional<std::string> path;  // trimmed, never empty; the project root (or cwd) otherwise
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ConflictsParams, protocol::BridgeResponse> read_conflicts_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const ConflictsParams& p, context::AppContext& ctx);

}  // namespace qor::commands::conflicts
