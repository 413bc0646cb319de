// "lsp_find_references": every reference to the symbol at one position, as the file's language
// server lists them, in its order (duplicates kept), with 1-based lines and UTF-16 columns.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_find_references {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_find_references
