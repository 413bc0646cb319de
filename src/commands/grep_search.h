// The lexical search road shared by the commands that search text (grep, and the searches that
// reuse it): the project root, the roots a path parameter names, the search over them with
// several roots merged, the index's seam and the text rendering.
//
// Runs on the main thread inside one request; only the walking search uses the data-parallel
// pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lexical/executor.h"
#include "lexical/records.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::grep {

// The configured project root, else the working directory (empty when unreadable), canonical
// when that succeeds.
std::filesystem::path canonical_project_root(const context::AppContext& ctx);

// What the executor may ask of the context's search index: whether one is installed, ready, or
// still being built, and the indexed search of a ready one. Valid while the context is borrowed.
lexical::IndexAccess index_access(const context::AppContext& ctx);

struct ResolvedPaths {
  std::vector<lexical::GrepRoot> roots;  // at least one, in the order named
  std::uint64_t per_root_max_results = 0;
};

// `path` is the parameter's value (absent = none). A failed answer is sent unchanged.
tl::expected<ResolvedPaths, protocol::BridgeResponse> resolve_paths(const context::AppContext& ctx,
                                                                     const nlohmann::json* path,
                                                                     std::uint64_t max_results,
                                                                     std::string_view request_id);

// One root searched as is; several merged: duplicates (same canonical file, line and column)
// dropped first, then counted, ordered newest first and cut to the limit.
lexical::GrepResult execute_search(const context::AppContext& ctx, const lexical::CompiledPattern& pattern,
                                   const ResolvedPaths& paths, const lexical::GrepOptions& options);

// The compact rendering read by the agent.
std::string format_text_output(const lexical::GrepResult& result, const std::filesystem::path& project_root);

}  // namespace qor::commands::grep
