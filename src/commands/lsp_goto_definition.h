// "lsp_goto_definition": where the symbol at one position is defined, as a flat list of places in
// the server's order (a Location, a list of them, or a list of LocationLinks, whose target
// selection range is the place).
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_goto_definition {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_goto_definition
