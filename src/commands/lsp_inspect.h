// "lsp_inspect": the language-server setup of one file: the configuration that bears on it, every
// server that serves it with the executable it would run and where that was found, whether the
// server runs for the file and in which workspace, what a diagnostics pull from each running
// server gave, and the diagnostics stored for the file. Like lsp_diagnostics it starts the file's
// servers and pulls from them; only unreadable parameters and a refused path are errors.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_inspect {

struct InspectParams {
  std::string file;  // required
};

// The request's parameters; the command table runs this before the handler.
tl::expected<InspectParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const InspectParams& p, context::AppContext& ctx);

}  // namespace qor::commands::lsp_inspect
