// "bash": runs a shell command as a background task and answers at once with its id; the outcome
// reaches the agent when the task ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash {

struct BashParams {
  std::string command;                 // required
  std::optional<std::uint64_t> timeout;    // milliseconds; 30 minutes when absent
  std::optional<std::string> workdir;  // the task's directory; the project root when absent
  std::optional<std::string> description;  // only logged
  bool background = false;
  bool pty = false;
  std::uint16_t pty_rows = 0;  // 0: 24; above 60 refused by the handler
  std::uint16_t pty_cols = 0;  // 0: 80; above 140 refused by the handler
  bool notify_on_completion = true;
  bool compressed = true;
  std::vector<std::string> permissions_granted;  // patterns the harness granted already
  bool permissions_requested = false;            // scan this line even with the scan off
  std::map<std::string, std::string> env;  // added to the bridge's environment for this task only
};
tl::expected<BashParams, protocol::BridgeResponse> read_bash_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash
