// "move_file": moves one file, or a symbolic link as a link, to a new path inside the project.
// The source is backed up and the destination recorded as created, under one operation, before
// anything moves, so that undo puts the source back and removes the destination together with
// the directories the move created. A rename when possible, else a copy and a removal; a
// destination written while the source could not be removed is a partial success.
#pragma once

#include <filesystem>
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

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

struct MoveOutcome {
  enum class Kind {
    Moved,       // the destination holds the source, which is gone
    SourceKept,  // copied, but the source could not be removed (`error` says why)
    Failed,      // nothing moved (`error`: why the rename failed); nothing is left at the destination
  };
  Kind kind = Kind::Moved;
  std::string error;
};

// Renames `from` to `to`; when that fails (another file system), copies and removes the source: a
// file's bytes and permission bits, or a link as a link with the same target text. A copy that
// fails removes what it wrote.
MoveOutcome move_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qor::commands::move_file
