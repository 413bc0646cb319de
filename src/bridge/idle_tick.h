// The idle tick: between requests the main thread folds the results of background work into the
// context, one non-blocking step per producer, in a fixed order. Runs when the loop's wait for a
// line times out and before every parsed request; never blocks and never fails.
#pragma once

#include <optional>
#include <string>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

void idle_tick(context::AppContext& ctx);

// The first step alone; also run after every written response, so warnings queued while configure ran
// follow its answer at once.
void deliver_configure_warnings(context::AppContext& ctx);

// Before semantic_search, when QOR_WAIT_FOR_SEMANTIC_READY is set and semantic search is on: runs
// the build-result steps until the semantic index stops building, or answers with the time-out
// error once QOR_WAIT_FOR_SEMANTIC_READY_MS (600000 when unset, unreadable or 0) have passed.
std::optional<protocol::BridgeResponse> wait_for_semantic_ready(const std::string& request_id,
                                                                context::AppContext& ctx);

// Builds the "__default__" status snapshot and hands it to the status notifier.
void publish_status(context::AppContext& ctx);

}  // namespace qor::bridge
