// The command table: every command name the bridge knows, and the handler of each that exists.
// A name whose subsystem has not landed has no handler and is answered exactly like a name
// outside the table.
#pragma once

#include <string_view>
#include <vector>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

using Handler = protocol::BridgeResponse (*)(const protocol::RawRequest&, context::AppContext&);

struct CommandEntry {
  std::string_view name;
  Handler handler;  // null until the command's subsystem exists
};

// All 70 names, in table order.
const std::vector<CommandEntry>& command_table();

// Runs the command named by the request. Exceptions from handlers propagate to the caller.
protocol::BridgeResponse dispatch(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::bridge
