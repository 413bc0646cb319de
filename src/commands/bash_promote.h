// "bash_promote": a task of the session reports its completion after all: when it ends, or at
// once when it has ended already (also when that completion was acknowledged before).
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_promote {

struct BashPromoteParams {
  std::string task_id;  // required
};
tl::expected<BashPromoteParams, protocol::BridgeResponse> read_bash_promote_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashPromoteParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash_promote
