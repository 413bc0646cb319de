// "lsp_hover": the hover text a file's language server gives for one position, with the language
// of its code when the answer names one and the hover's range.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_hover {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_hover
