// Whether a directory holds anything, and the move of a legacy storage directory (one from before
// state was kept per harness) into the harness's own directory. Backups and background tasks
// move theirs the same way. Touches only the file system; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace qor::storage {

// True when the directory can be listed and the listing yields at least one entry (one that
// cannot be read counts); false when it is empty or cannot be listed.
bool dir_has_entries(const std::filesystem::path& dir);

// How one store's move is logged: under `log_target`, naming the store's directory kind
// ("failed to create harness {dir_kind} dir …") and its contents ("moved legacy root {contents}
// into harness namespace …").
struct LegacyMoveLog {
  std::string_view log_target;
  std::string_view dir_kind;
  std::string_view contents;
};

// Moves `legacy` onto `target` when the legacy directory has entries and the target has none:
// whole by one rename, else entry by entry (an entry whose name the target already holds stays),
// after which the legacy directory is removed when it became empty. Failures are logged, never
// returned; at worst the legacy directory stays, partly merged.
void move_legacy_dir(const std::filesystem::path& legacy, const std::filesystem::path& target,
                     const LegacyMoveLog& log);

}  // namespace qor::storage
