// configure: fixes harness, project root, storage directory and every option.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include "config/config.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::configure {

// The members of a configure request the command itself reads; every other member is an option,
// read by `read_options` once the project root is checked.
struct ConfigureParams {
  config::Harness harness{};         // required: "opencode" or "pi" (also as {"opencode": null})
  std::string project_root;          // required, as sent; the handler checks it is an absolute directory
  bool bypass_size_limits = false;   // "_bypass_size_limits": lifts the source-file caps (tests)
  const nlohmann::json* options{};   // the object the members came from: the request, or its "params"
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ConfigureParams, protocol::BridgeResponse> read_configure_params(const protocol::RawRequest& req);

// The configure command: validates the request, installs the configuration and resets everything
// that depends on the project. Fails only before anything is installed. `p.options` points into
// `req`, which outlives the call.
protocol::BridgeResponse handle(const protocol::RawRequest& req, const ConfigureParams& p, context::AppContext& ctx);

// Reads every option key of a configure request into `cfg`, in the fixed key order. The first
// rejected key ends the reading with its message; the caller then installs nothing, so `cfg`
// should be a copy. Keys that are absent (and ignored values) leave fields as they were.
tl::expected<void, std::string> read_options(const nlohmann::json& params, config::Config& cfg);

// Lexical normalisation of an absolute storage path: "." dropped, ".." removes the last kept
// component (or stays when only the root is kept).
std::string normalize_storage_dir(std::string_view path);

}  // namespace qor::commands::configure
