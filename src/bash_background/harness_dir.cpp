#include "bash_background/harness_dir.h"

#include "bash_background/dir_has_entries.h"
#include "storage/layout.h"

namespace qor::bash_background {

void prepare_harness_dir(const std::filesystem::path& storage_root, config::Harness harness) {
  move_legacy_dir(storage_root / "bash-tasks", storage::harness_dir(storage_root, harness) / "bash-tasks",
                  {kLogTarget, "bash task", "bash tasks"});
}

}  // namespace qor::bash_background
