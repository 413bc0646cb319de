// trust_filter_project and untrust_filter_project: add a project root to the trust list of
// project output filters, or take it off, then reload the filters so the change applies at once.
// The list and its lock are compress/filters/trust_list.h; the lock wait is bounded, so a stuck writer in
// another bridge makes the command fail ("trust_failed"), never hang.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trust_filter_project {

struct TrustParams {
  std::string project_root;  // required; read from a "params" object instead when there is one
};

tl::expected<TrustParams, protocol::BridgeResponse> read_trust_params(const protocol::RawRequest& req);
tl::expected<TrustParams, protocol::BridgeResponse> read_untrust_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle_trust(const protocol::RawRequest& req, const TrustParams& p, context::AppContext& ctx);
protocol::BridgeResponse handle_untrust(const protocol::RawRequest& req, const TrustParams& p,
                                        context::AppContext& ctx);

}  // namespace qor::commands::trust_filter_project
