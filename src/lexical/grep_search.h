// grep's search over the roots a request named: one root searched as is, several merged, and the
// compact text rendering the agent reads.
//
// Runs on the caller's thread; only the walking search uses the data-parallel pool.
#pragma once

#include <filesystem>
#include <string>

#include "lexical/executor.h"
#include "lexical/records.h"
#include "lexical/search_roots.h"

namespace qor::lexical {

// One root searched as is; several merged: duplicates (same canonical file, line and column)
// dropped first, then counted, ordered newest first and cut to the limit.
GrepResult execute_search(const IndexAccess& index, const std::filesystem::path& project_root,
                          const CompiledPattern& pattern, const ResolvedPaths& paths, const GrepOptions& options);

// The compact rendering read by the agent.
std::string format_text_output(const GrepResult& result, const std::filesystem::path& project_root);

}  // namespace qor::lexical
