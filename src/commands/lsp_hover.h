// "lsp_hover": the hover text a file's language server gives for one position, with the language
// of its code when the answer names one and the hover's range.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_hover {

// A hover's "contents" as text and an optional language: a string, a {"language","value"} pair, a
// list of those (joined by an empty line; the first pair's language), or {"kind","value"} markup
// (markdown takes its language from an opening fence on its first line). An error text for a
// value of none of these shapes.
tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> hover_text(
    const nlohmann::json& contents);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_hover
