// The file a single-file edit command names (edit_match, batch, edit_symbol): checked against the
// project root, required to exist, and read as UTF-8 text, each failure answered the same way.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands {

struct EditTarget {
  std::filesystem::path path;  // as the path check resolved it
  std::string text;            // the whole file
};

// The refusal of the path check unchanged; "file_not_found" with "file not found: {file}", or with
// "{file}: {reason}" when the file cannot be read as UTF-8 text.
tl::expected<EditTarget, protocol::BridgeResponse> read_edit_target(const protocol::RawRequest& req,
                                                                    const context::AppContext& ctx,
                                                                    const std::string& file);

}  // namespace qor::commands
