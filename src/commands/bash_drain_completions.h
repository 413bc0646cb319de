// "bash_drain_completions" and "bash_ack_completions": the session's queued completions, read
// without taking them, and their acknowledgement, which ends their repetition for good (the
// records say so, so a later bridge does not queue them again).
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::bash_background {
class BgTaskRegistry;
}

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_drain_completions {

// {"bg_completions": [...]}, oldest first; never fails.
protocol::BridgeResponse handle(const protocol::RawRequest& req, const bash_background::BgTaskRegistry& registry);

struct BashAckCompletionsParams {
  std::vector<std::string> task_ids;  // none: nothing is acknowledged
};
tl::expected<BashAckCompletionsParams, protocol::BridgeResponse> read_ack_params(const protocol::RawRequest& req);

// {"acked_task_ids": [...]}: the listed ids, in request order (twice when listed twice), whose task
// is held in memory for the session and whose record took the mark. A task still running is
// marked too: its end is then not reported.
protocol::BridgeResponse handle_ack(const protocol::RawRequest& req, const BashAckCompletionsParams& p,
                                    context::AppContext& ctx);

}  // namespace qor::commands::bash_drain_completions
