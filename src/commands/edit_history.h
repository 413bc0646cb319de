// "edit_history": the backups of one file in the request's session, oldest first, as undo would
// step back through them.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::edit_history {

struct EditHistoryParams {
  std::string file;  // required: absolute, or relative to the project root; echoed as given
};
tl::expected<EditHistoryParams, protocol::BridgeResponse> read_edit_history_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const EditHistoryParams& p, context::AppContext& ctx);

}  // namespace qor::commands::edit_history
