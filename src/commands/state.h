// The four state commands: a small persistent key/value store the harness keeps its own
// bookkeeping in. `db_get_state`/`db_set_state` are per harness (table harness_state) and need
// `configure`; `db_get_host_state`/`db_set_host_state` are shared by every harness of the storage
// root (table host_state) and work before it.
//
// A few keys also have a JSON fallback file: read when the database is closed or has no row, and
// rewritten after every successful write. "trusted_filter_projects" is the output filters' trust
// list itself, so its writes take the trust list's lock and must be a JSON array of strings.
//
// Main thread only; no state is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "config/config.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::state {

struct StateParams {
  std::string key;
  std::optional<std::string> value;  // null counts as absent
};

protocol::BridgeResponse handle_db_get_state(const protocol::RawRequest& req, context::AppContext& ctx);
protocol::BridgeResponse handle_db_set_state(const protocol::RawRequest& req, context::AppContext& ctx);
protocol::BridgeResponse handle_db_get_host_state(const protocol::RawRequest& req, context::AppContext& ctx);
protocol::BridgeResponse handle_db_set_host_state(const protocol::RawRequest& req, context::AppContext& ctx);

// The parameters, or the ready "invalid_request" answer.
tl::expected<StateParams, protocol::BridgeResponse> parse_state_params(const protocol::RawRequest& req,
                                                                       std::string_view command);

// The fallback file of a harness-scoped key (moving a legacy copy in first), or none.
std::optional<std::filesystem::path> harness_fallback_path(const context::AppContext& ctx, config::Harness harness,
                                                           std::string_view key);
// `file_name` in the harness directory; a copy left directly in the storage root is moved there
// when the harness directory has none.
std::filesystem::path resolve_legacy_harness_file(const std::filesystem::path& harness_dir,
                                                  const context::AppContext& ctx, std::string_view file_name);
// The fallback file of a host-scoped key, or none.
std::optional<std::filesystem::path> host_fallback_path(const context::AppContext& ctx, std::string_view key);

// Replaces `path` with exactly `bytes` (creating its directory), through "{name}.tmp.{pid}.{ms}".
tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qor::commands::state
