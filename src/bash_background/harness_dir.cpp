/*
 * Names the old shared directory and the harness's own one, and leaves the move and its logging to
 * storage::move_legacy_dir.
 */
#include "bash_background/harness_dir.h"

#include "storage/layout.h"
#include "storage/legacy_dir.h"

namespace qor::bash_background {

void prepare_harness_dir(const std::filesystem::path& storage_root, config::Harness harness) {
  storage::move_legacy_dir(storage_root / "bash-tasks", storage::harness_dir(storage_root, harness) / "bash-tasks",
                           {kLogTarget, "bash task", "bash tasks"});
}

}  // namespace qor::bash_background
