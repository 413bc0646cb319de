// "lsp_find_references": every reference to the symbol at one position, as the file's language
// server lists them, in its order (duplicates kept), with 1-based lines and UTF-16 columns.
#pragma once

#include <tl/expected.hpp>

#include "lsp/position_request.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_find_references {

struct ReferencesParams {
  lsp::position_request::PositionParams position;
  bool include_declaration = true;
};

// The request's parameters; the command table runs this before the handler.
tl::expected<ReferencesParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const ReferencesParams& p, context::AppContext& ctx);

}  // namespace qor::commands::lsp_find_references
