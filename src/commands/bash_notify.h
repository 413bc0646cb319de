// "bash_notify" and "bash_unnotify": put an output watch on a background task of any session, and
// take one off. The watches, their scans and their frames are the task runtime's.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_notify {

struct BashNotifyParams {
  std::string task_id;                // required
  std::optional<std::string> pattern;  // a literal; an empty one never matches
  std::optional<std::string> regex;    // wins over `pattern`
  bool once = true;                    // the watch goes after its first match
};
tl::expected<BashNotifyParams, protocol::BridgeResponse> read_bash_notify_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashNotifyParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash_notify

namespace qor::commands::bash_unnotify {

struct BashUnnotifyParams {
  std::string task_id;   // required
  std::string watch_id;  // required
};
tl::expected<BashUnnotifyParams, protocol::BridgeResponse> read_bash_unnotify_params(
    const protocol::RawRequest& req);

// Answers {"unregistered": true} whether or not anything was removed.
protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashUnnotifyParams& p,
                                context::AppContext& ctx);

}  // namespace qor::commands::bash_unnotify
