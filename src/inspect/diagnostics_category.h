// The diagnostics category of inspections: which directory entries a diagnostics walk never
// looks at (the walk itself belongs to its caller).
#pragma once

#include <string_view>

namespace qor::inspect::diagnostics_category {

// False for an entry, file or directory, named in ignore::dir_names::kDiagnosticsWalkSkipped (".git",
// "dist", "build", ".next", "target", ".turbo", "node_modules"): build output and dependencies hold
// no diagnostics worth asking for.
bool walk_filter(std::string_view entry_name);

}  // namespace qor::inspect::diagnostics_category
