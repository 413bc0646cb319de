// "lsp_prepare_rename": whether the symbol at one position can be renamed, and which text and range
// a rename would replace. A refusal, a null answer or a failed request is no error: the answer is
// then {"can_rename": false, "reason": "Cannot rename this element"}.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lsp/text_edits.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_prepare_rename {

// The result object for a server's non-null answer at the sent (0-based) position: a Range, a
// {"range","placeholder"} pair or {"defaultBehavior"}. With the default behaviour the identifier
// around the cursor (ASCII letters, digits, "_") is taken from the file's text; its columns are
// UTF-16 units like every other column. Fails when the file cannot be read as UTF-8 text, or
// with the decoder's text for an answer of none of the shapes (`shape_error` set).
tl::expected<nlohmann::json, std::string> build_result(const std::filesystem::path& path, lsp::edits::Position sent,
                                                       const nlohmann::json& answer, bool& shape_error);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_prepare_rename
