// "bash_status": how one background task is doing (state, times, exit code, a preview of its
// output), found in this bridge, among the records of the session, or in any session of the
// project.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_status {

struct BashStatusParams {
  std::optional<std::string> task_id;      // absent or null: refused by the handler
  std::optional<std::string> output_mode;  // "screen", "raw" or "both"; changes nothing
};
// From the "params" object when the request has one, else from its own members; an array is read
// by position.
tl::expected<BashStatusParams, protocol::BridgeResponse> read_bash_status_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashStatusParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash_status
