// "glob": the files whose path matches one glob pattern under one or several roots, newest first.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::glob {

struct GlobParams {
  std::string pattern;              // required
  std::optional<std::string> path;  // a non-text value counts as absent
};
tl::expected<GlobParams, protocol::BridgeResponse> read_glob_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const GlobParams& p, context::AppContext& ctx);

}  // namespace qor::commands::glob
