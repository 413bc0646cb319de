// The request loop: the main thread reads lines from the stdin reader's channel, answers each
// request in arrival order, and between requests runs the idle tick that collects background
// results. It owns the context for the whole run.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "bridge/dispatch.h"
#include "bridge/stdin_reader.h"
#include "support/stdout_writer.h"
#include "support/channel.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

// Runs a command; the command table's `dispatch` in the bridge, something else in tests.
using Dispatcher = std::function<protocol::BridgeResponse(const protocol::RawRequest&, context::AppContext&)>;

// Runs until end of input, a read or write failure, the shutdown flag, or a handler failure;
// then shuts the bridge down. Returns the process exit status: 0, or 1 after a handler failure.
int run_request_loop(context::AppContext& ctx, Receiver<StdinItem> lines, const ShutdownFlag& shutdown,
                     const Dispatcher& dispatcher = dispatch);

// Writes one response line under the writer lock.
tl::expected<void, std::string> write_response(StdoutWriter& writer, const protocol::BridgeResponse& response);

// Ends the bridge's children and logs the closing line; the caller then exits.
void shutdown_bridge(context::AppContext& ctx);

// One request line to its answer: parse, dispatch under the failure catch, decorate. Sets
// `panicked` when the handler failed. Returns nothing for a blank line.
std::optional<protocol::BridgeResponse> handle_line(context::AppContext& ctx, std::string_view raw_line, bool& panicked,
                                                    const Dispatcher& dispatcher = dispatch);

}  // namespace qor::bridge
