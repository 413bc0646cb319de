// The heavy-directory filter that every project walk installs: dependency trees, build output,
// virtual environments and git's own directory are never listed.
#pragma once

#include "ignore/walk.h"

namespace qor::search_index {

// False (neither reported nor entered) for a directory named exactly ".git", "venv", ".venv",
// ".tox", "dist", "build", "target", "__pycache__" or "node_modules"; true for every other entry,
// files of those names included.
bool skip_heavy_dir(const ignore::Entry& entry);

}  // namespace qor::search_index
