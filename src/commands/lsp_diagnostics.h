// "lsp_diagnostics": what the language servers report, for one file (its servers started and
// pulled, pushed reports awaited up to "wait_ms"), for a directory, or for everything already
// stored (lsp/diagnostics_report.h). Every mode answers with one result object whose "complete"
// says whether the answer covers everything it should.
//
// Main thread only; the waits block it (a pull 30 s, a workspace request 10 s, "wait_ms" at most
// 10 s).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_diagnostics {

// Neither `file` nor `directory`: the stored diagnostics of every file.
struct DiagnosticsParams {
  std::optional<std::string> file;
  std::optional<std::string> directory;
  std::optional<std::string> severity;  // "all" when absent
  std::uint64_t wait_ms = 0;            // null counts as absent
};

// The request's parameters; the command table runs this before the handler.
tl::expected<DiagnosticsParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const DiagnosticsParams& p, context::AppContext& ctx);

}  // namespace qor::commands::lsp_diagnostics
