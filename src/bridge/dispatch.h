// Dispatch: every command name the bridge answers, looked up in one table built at start-up from
// the loop's own commands (ping, version, echo), the project context's (configure, status) and
// each module's (Module::register_commands). A name no module registered is answered
// "unknown_command".
#pragma once

#include "module/command_table.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

// The table of `ctx`'s modules; built once, on the first call.
const module::CommandTable& command_table(const context::AppContext& ctx);

// Runs the command named by the request. Exceptions from handlers propagate to the caller. The
// first call installs the context's in-process runner over the same table.
protocol::BridgeResponse dispatch(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::bridge
