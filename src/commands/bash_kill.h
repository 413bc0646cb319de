// "bash_kill": stops a background task with its whole process group and answers its status,
// finding the task as bash_status does (this bridge, the session's records, the project).
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_kill {

struct BashKillParams {
  std::optional<std::string> task_id;  // absent or null: refused by the handler
};
// As bash_status reads its parameters.
tl::expected<BashKillParams, protocol::BridgeResponse> read_bash_kill_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashKillParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash_kill
