// "restore_checkpoint": writes every file of a checkpoint of the request's session back, all or
// nothing.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::restore_checkpoint {

struct RestoreCheckpointParams {
  std::string name;  // required
};
tl::expected<RestoreCheckpointParams, protocol::BridgeResponse> read_restore_checkpoint_params(
    const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const RestoreCheckpointParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::restore_checkpoint
