// "bash": runs a shell command as a background task and answers at once with its id; the outcome
// reaches the agent when the task ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash {

struct BashParams {
  std::string command;                 // required
  std::optional<std::string> workdir;  // the task's directory; the project root when absent
  std::map<std::string, std::string> env;  // added to the bridge's environment for this task only
  std::optional<std::uint64_t> timeout;    // milliseconds; 30 minutes when absent
  bool background = false;
  bool pty = false;
  bool notify_on_completion = true;
  bool compressed = true;
  std::uint16_t pty_rows = 24;  // absent or 0: 24
  std::uint16_t pty_cols = 80;  // absent or 0: 80
};
tl::expected<BashParams, protocol::BridgeResponse> read_bash_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash
