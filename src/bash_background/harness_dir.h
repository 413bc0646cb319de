// The move of task bundles kept before state was per harness (<storage root>/bash-tasks) into the
// harness's own <storage root>/<harness>/bash-tasks, at every configure once the harness is known
// and before the session's tasks are replayed. After a move the legacy directory is gone, so it
// happens at most once. Main thread (configure).
#pragma once

#include <filesystem>

#include "config/config.h"

namespace qor::bash_background {

inline constexpr std::string_view kLogTarget = "qor::bash_background";

// Moves the legacy directory whole, or merges its entries when the rename fails; nothing moves
// when the harness's directory already has entries. Failures are logged, never returned.
void prepare_harness_dir(const std::filesystem::path& storage_root, config::Harness harness);

}  // namespace qor::bash_background
