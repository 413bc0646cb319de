// Pulled diagnostics: "textDocument/diagnostic" asked of every running server of one file that
// offers document pulls. Full reports replace the store's entry for (server, file) with their
// result id, which the next pull sends back as "previousResultId" so that the server can answer
// "unchanged". One outcome per server lets the caller choose between the pulled set, the cached
// set and pushed diagnostics.
//
// Main thread only. Servers are asked one after another, each bounded by 30 s.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/manager.h"

namespace qor::lsp::manager {

struct PullFull {};
struct PullUnchanged {};
struct PullPartial {};
struct PullNoSupport {};
// "no_cache_for_unchanged", "pull_rejected_push_fallback: {}", a start status or an error text.
struct PullFailed {
  std::string text;
};
using PullOutcome = std::variant<PullFull, PullUnchanged, PullPartial, PullNoSupport, PullFailed>;

inline constexpr std::string_view kNoCacheForUnchanged = "no_cache_for_unchanged";
inline constexpr std::string_view kPullRejectedPrefix = "pull_rejected_push_fallback: ";

struct ServerPullResult {
  ServerKey server;
  PullOutcome outcome;
};

// The decoded answer of one pull: a full report (result id, items), "unchanged", or a partial
// result.
struct DocumentDiagnosticReport {
  enum class Kind { Full, Unchanged, Partial } kind = Kind::Partial;
  std::optional<std::string> result_id;
  nlohmann::json items = nlohmann::json::array();
};

tl::expected<DocumentDiagnosticReport, LspError> request_document_diagnostic(client::LspClient& client,
                                                                             const Params& params);

// Brings the file up to date on its servers, then pulls from each; fails as a whole only when the
// file cannot be prepared (canonicalized, opened, made a URI).
tl::expected<std::vector<ServerPullResult>, LspError> pull_file_diagnostics(LspManager& manager,
                                                                            const std::filesystem::path& file,
                                                                            const config::Config& config);

}  // namespace qor::lsp::manager
