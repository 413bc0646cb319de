// "lsp_rename": renames the symbol at one position through the file's language server and writes
// the server's workspace edit into the project's files: every file backed up under one operation
// id (one `undo` takes the whole rename back), then rewritten and announced to the servers. Files
// outside the project, file operations (create, rename, delete) and overlapping edits are refused;
// a failure once writing has begun puts every file back as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lsp/position_request.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_rename {

// One written file and the number of text edits applied to it.
using ChangedFile = std::pair<std::filesystem::path, std::size_t>;

// Applies a protocol WorkspaceEdit for `session_id`. `confine_root` is the directory every named
// file must lie in. The error is the complete answer, addressed to `request_id`.
tl::expected<std::vector<ChangedFile>, protocol::BridgeResponse> apply_workspace_edit(
    context::AppContext& ctx, const nlohmann::json& edit, std::string_view session_id, std::string_view request_id,
    const std::filesystem::path& confine_root);

struct RenameParams {
  lsp::position_request::PositionParams position;
  std::string new_name;  // required; refused when empty
};

// The request's parameters; the command table runs this before the handler.
tl::expected<RenameParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const RenameParams& p, context::AppContext& ctx);

}  // namespace qor::commands::lsp_rename
