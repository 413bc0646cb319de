// "undo" and "undo_preview": the newest backup of one file, or every file of the session's newest
// operation, put back; and which files such an undo would put back, without changing anything.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::undo {

struct UndoParams {
  // The file to undo, from "file" or, when "file" is absent, "filePath"; absent: the newest
  // operation. A value that is not a string is refused rather than read as "no file", which would
  // undo a whole operation the caller never named.
  std::optional<std::string> file;
};
// `command` is "undo" or "undo_preview": both read the same parameters.
tl::expected<UndoParams, protocol::BridgeResponse> read_undo_params(const protocol::RawRequest& req,
                                                                    std::string command);

// Each command's reader; the command table runs it before the handler.
tl::expected<UndoParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);
tl::expected<UndoParams, protocol::BridgeResponse> read_preview_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const UndoParams& p, context::AppContext& ctx);
protocol::BridgeResponse handle_undo_preview(const protocol::RawRequest& req, const UndoParams& p,
                                             context::AppContext& ctx);

}  // namespace qor::commands::undo
