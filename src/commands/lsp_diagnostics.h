// "lsp_diagnostics": what the language servers report, for one file (its servers started and
// pulled, pushed reports awaited up to "wait_ms"), for a directory, or for everything already
// stored (lsp/diagnostics_report.h). Every mode answers with one result object whose "complete"
// says whether the answer covers everything it should.
//
// Main thread only; the waits block it (a pull 30 s, a workspace request 10 s, "wait_ms" at most
// 10 s).
#pragma once

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_diagnostics {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_diagnostics
