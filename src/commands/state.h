// The four state commands over the state database's key/value state (db/key_value_state.h):
// `db_get_state`/`db_set_state` are per harness and need `configure`;
// `db_get_host_state`/`db_set_host_state` are shared by every harness of the storage root and work
// before it. "trusted_filter_projects" is the output filters' trust list itself, so its writes
// follow the trust list's rules (compress/filters/trust_list.h).
//
// Main thread only; no state is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::state {

struct StateParams {
  std::string key;
  std::optional<std::string> value;  // null counts as absent
};

// The parameters, or the ready "invalid_request" answer worded for `command`.
tl::expected<StateParams, protocol::BridgeResponse> parse_state_params(const protocol::RawRequest& req,
                                                                       std::string_view command);

// Each command's reader; the command table runs it before the handler.
tl::expected<StateParams, protocol::BridgeResponse> read_db_get_state_params(const protocol::RawRequest& req);
tl::expected<StateParams, protocol::BridgeResponse> read_db_set_state_params(const protocol::RawRequest& req);
tl::expected<StateParams, protocol::BridgeResponse> read_db_get_host_state_params(const protocol::RawRequest& req);
tl::expected<StateParams, protocol::BridgeResponse> read_db_set_host_state_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle_db_get_state(const protocol::RawRequest& req, const StateParams& p,
                                             context::AppContext& ctx);
protocol::BridgeResponse handle_db_set_state(const protocol::RawRequest& req, const StateParams& p,
                                             context::AppContext& ctx);
protocol::BridgeResponse handle_db_get_host_state(const protocol::RawRequest& req, const StateParams& p,
                                                  context::AppContext& ctx);
protocol::BridgeResponse handle_db_set_host_state(const protocol::RawRequest& req, const StateParams& p,
                                                  context::AppContext& ctx);

}  // namespace qor::commands::state
