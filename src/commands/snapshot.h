// "snapshot": a manual backup of one file into the request's session.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::snapshot {

struct SnapshotParams {
  std::string file;  // required: the file to back up, relative to the project root or absolute
};
tl::expected<SnapshotParams, protocol::BridgeResponse> read_snapshot_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const SnapshotParams& p, context::AppContext& ctx);

}  // namespace qor::commands::snapshot
