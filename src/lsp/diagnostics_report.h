// What the language servers report, as the lsp_diagnostics tool shows it: for one file (its
// servers started and pulled, pushed reports awaited up to a wait), for a directory (every running
// server asked for its workspace diagnostics, then a walk of at most kMaxDirectoryFiles files that
// finds the ones no server has reported on), or for everything already stored. Every mode gives
// one result object whose "complete" says whether it covers everything it should.
//
// Main thread only; the waits block it (a pull 30 s, a workspace request 10 s, the wait at most
// kMaxWaitMs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/diagnostics.h"
#include "lsp/manager.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::lsp::diagnostics_report {

inline constexpr std::uint64_t kMaxWaitMs = 10000;
inline constexpr std::size_t kMaxDirectoryFiles = 200;

struct ServerUsage {
  std::string server_id;
  std::string status;
  bool workspace = false;  // scope "workspace", else "file"
};

// The severity a request keeps; nothing keeps every one.
using SeverityFilter = std::optional<diagnostics::StoredSeverity>;
// "all", "error", "warning", "information" or "hint"; none for another text.
std::optional<SeverityFilter> parse_severity(const std::string& text);

// The result object: the diagnostics sorted by file (component by component), position and
// message; "files_with_errors" counts the distinct files holding an error. "unchecked_files",
// "walk_truncated" and "pending_servers" appear only when they say something.
nlohmann::json build_result(std::vector<diagnostics::StoredDiagnostic> diagnostics,
                            const std::vector<ServerUsage>& servers, bool complete,
                            const std::vector<std::string>& unchecked_files, bool walk_truncated,
                            const std::vector<std::string>& pending_servers);
nlohmann::json server_usage_json(const std::vector<ServerUsage>& servers);

// The servers a report asks, lent for one request.
struct Servers {
  manager::LspManager& manager;
  const config::Config& config;
  paths::PathCheck check;  // the file or directory the request names
};

// One file (as named, `file`); a path check's refusal is the only error.
tl::expected<nlohmann::json, error::QorError> file_report(Servers& servers, const std::string& file,
                                                          const SeverityFilter& filter, std::uint64_t wait_ms);

// One directory; a path check's refusal is the only error.
tl::expected<nlohmann::json, error::QorError> directory_report(Servers& servers, const std::string& directory,
                                                               const SeverityFilter& filter);

// Everything stored.
nlohmann::json stored_report(const manager::LspManager& manager, const SeverityFilter& filter);

}  // namespace qor::lsp::diagnostics_report
