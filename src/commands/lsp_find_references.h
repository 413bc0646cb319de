// "lsp_find_references": every reference to the symbol at one position, as the file's language
// server lists them, in its order (duplicates kept), with 1-based lines and UTF-16 columns.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_find_references {

// The entries of a references answer (null or a list of Locations); an error text otherwise.
tl::expected<nlohmann::json, std::string> location_entries(const nlohmann::json& result);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_find_references
