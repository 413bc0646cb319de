// "lsp_diagnostics": what the language servers report, for one file (its servers started and
// pulled, pushed reports awaited up to "wait_ms"), for a directory (every running server asked for
// its workspace diagnostics, then a walk of at most 200 files that finds the ones no server has
// reported on), or for everything already stored. Every mode answers with one result object whose
// "complete" says whether the answer covers everything it should.
//
// Main thread only; the waits block it (a pull 30 s, a workspace request 10 s, "wait_ms" at most
// 10 s).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/diagnostics.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_diagnostics {

inline constexpr std::uint64_t kMaxWaitMs = 10000;
inline constexpr std::size_t kMaxDirectoryFiles = 200;

struct ServerUsage {
  std::string server_id;
  std::string status;
  bool workspace = false;  // scope "workspace", else "file"
};

// The result object: the diagnostics sorted by file (component by component), position and
// message; "files_with_errors" counts the distinct files holding an error. "unchecked_files",
// "walk_truncated" and "pending_servers" appear only when they say something.
nlohmann::json build_result(std::vector<lsp::diagnostics::StoredDiagnostic> diagnostics,
                            const std::vector<ServerUsage>& servers, bool complete,
                            const std::vector<std::string>& unchecked_files, bool walk_truncated,
                            const std::vector<std::string>& pending_servers);
nlohmann::json server_usage_json(const std::vector<ServerUsage>& servers);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::lsp_diagnostics
