// "lsp_prepare_rename": whether the symbol at one position can be renamed, and which text and range
// a rename would replace. A refusal, a null answer or a failed request is no error: the answer is
// then {"can_rename": false, "reason": "Cannot rename this element"}.
#pragma once

#include <tl/expected.hpp>

#include "lsp/position_request.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_prepare_rename {

// The request's parameters; the command table runs this before the handler.
tl::expected<lsp::position_request::PositionParams, protocol::BridgeResponse> read_params(
    const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const lsp::position_request::PositionParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::lsp_prepare_rename
