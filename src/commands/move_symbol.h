// move_symbol: one top-level declaration of a TypeScript or JavaScript file moved into another
// file, and every import and re-export of it pointed at its new home, as one operation. Every new
// text is computed first (move_symbol/plan.h); then a checkpoint and backups of every file
// touched, then the writes. When a write fails (or the write step had to take it back), the files
// written are restored, a destination the move created is deleted, and the answer says what was
// undone. Main thread.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::move_symbol {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::move_symbol
