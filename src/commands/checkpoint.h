// "checkpoint" and "checkpoint_paths": take a named checkpoint of files in the request's session,
// and list the files one holds.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::checkpoint {

struct CheckpointParams {
  std::string name;                // required; empty is a name too
  std::vector<std::string> files;  // the string elements of "files"; empty: the session's tracked files
};
tl::expected<CheckpointParams, protocol::BridgeResponse> read_checkpoint_params(const protocol::RawRequest& req);

struct CheckpointPathsParams {
  std::string name;  // required
};
tl::expected<CheckpointPathsParams, protocol::BridgeResponse> read_checkpoint_paths_params(
    const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const CheckpointParams& p, context::AppContext& ctx);
protocol::BridgeResponse handle_checkpoint_paths(const protocol::RawRequest& req, const CheckpointPathsParams& p,
                                                 context::AppContext& ctx);

}  // namespace qor::commands::checkpoint
