// "lsp_goto_definition": where the symbol at one position is defined, as a flat list of places in
// the server's order (a Location, a list of them, or a list of LocationLinks, whose target
// selection range is the place).
#pragma once

#include <tl/expected.hpp>

#include "lsp/position_request.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_goto_definition {

// The request's parameters; the command table runs this before the handler.
tl::expected<lsp::position_request::PositionParams, protocol::BridgeResponse> read_params(
    const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const lsp::position_request::PositionParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::lsp_goto_definition
