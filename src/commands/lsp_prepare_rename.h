// "lsp_prepare_rename": whether the symbol at one position can be renamed, and which text and range
// a rename would replace. A refusal, a null answer or a failed request is no error: the answer is
// then {"can_rename": false, "reason": "Cannot rename this element"}.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_prepare_rename {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_prepare_rename
