// "lsp_hover": the hover text a file's language server gives for one position, with the language
// of its code when the answer names one and the hover's range.
#pragma once

#include <tl/expected.hpp>

#include "lsp/position_request.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_hover {

// The request's parameters; the command table runs this before the handler.
tl::expected<lsp::position_request::PositionParams, protocol::BridgeResponse> read_params(
    const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const lsp::position_request::PositionParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::lsp_hover
