// "lsp_inspect": the language-server setup of one file: the configuration that bears on it, every
// server that serves it with the executable it would run and where that was found, whether the
// server runs for the file and in which workspace, what a diagnostics pull from each running
// server gave, and the diagnostics stored for the file. Like lsp_diagnostics it starts the file's
// servers and pulls from them; only unreadable parameters and a refused path are errors.
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_inspect {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_inspect
