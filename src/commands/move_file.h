// "move_file": moves one file, or a symbolic link as a link, to a new path inside the project, on
// the write road (write_pipeline/file_move.h): undo puts the source back and removes the
// destination with the directories the move created. A destination written while the source
// could not be removed is a partial success.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::move_file {

struct MoveFileParams {
  std::string file;         // required: the source
  std::string destination;  // required: the new path; nothing may be there yet
};
tl::expected<MoveFileParams, protocol::BridgeResponse> read_move_file_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const MoveFileParams& p, context::AppContext& ctx);

}  // namespace qor::commands::move_file
