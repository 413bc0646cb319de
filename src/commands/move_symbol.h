// move_symbol: one top-level declaration of a TypeScript or JavaScript file moved into another
// file, and every import and re-export of it pointed at its new home, as one operation. Every new
// text is computed first (move_symbol/plan.h); then a checkpoint and backups of every file
// touched, then the writes. When a write fails (or the write step had to take it back), the files
// written are restored, a destination the move created is deleted, and the answer says what was
// undone. Main thread.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::move_symbol {

struct MoveParams {
  std::string file;         // required
  std::string symbol;       // required
  std::string destination;  // required
  std::optional<std::string> scope;
};
tl::expected<MoveParams, protocol::BridgeResponse> read_move_params(const protocol::RawRequest& req);

// What the handler receives; the command table runs the reader before it.
using Params = write_pipeline::WithEditOptions<MoveParams>;
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

}  // namespace qor::commands::move_symbol
