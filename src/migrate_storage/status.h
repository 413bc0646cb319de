// The two pieces around the storage migration that run outside it: the `--status` report, which
// changes nothing, and the staging sweep that every `configure` runs to remove the "staging-"
// copies an interrupted migration left in the new layout.
//
// The report takes no lock. The sweep runs on the thread of `configure`; it holds the migration
// lock while it sweeps, so it never removes the staging copies of a migration that another
// process is running right then (it skips the sweep instead, and the next `configure` retries).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "migrate_storage/file_services.h"

namespace qor::migrate_storage {

inline constexpr std::string_view kLockDirName = ".qor";
inline constexpr std::string_view kLockFileName = "migration.lock";

inline std::filesystem::path lock_dir(const std::filesystem::path& to) { return to / kLockDirName; }
inline std::filesystem::path lock_path(const std::filesystem::path& to) { return lock_dir(to) / kLockFileName; }

// The report object (keys in byte order when dumped).
nlohmann::json status_report(const std::filesystem::path& to, config::Harness harness,
                             const std::optional<std::filesystem::path>& from);
// Prints the report as one compact JSON line on stdout; write errors are ignored.
void run_status(const std::filesystem::path& to, config::Harness harness,
                const std::optional<std::filesystem::path>& from);

struct StagingSweep {
  // A live migration held the migration lock: nothing was looked at.
  bool skipped_migration_running = false;
  std::uint64_t removed = 0;  // staging items removed
};

// How long the sweep waits for the migration lock before it leaves the sweep to the next
// `configure`: long enough to outlast the removal of a dead holder's lock, short enough for the
// main thread.
inline constexpr std::chrono::milliseconds kSweepLockWait{250};

// Removes every item whose name begins with "staging-" from the directories a migration of
// `harness` into `root` stages in (a directory that does not exist is skipped). The first
// error ends the sweep; what was removed before it stays removed.
//
// `configure` logs a failure as warning "staging cleanup failed: {} (will retry next configure)"
// with the error's display(), a skip at info level as "staging cleanup skipped: a storage
// migration is running (will retry next configure)", and a count above 0 at info level as
// "swept {} staging directory orphans from prior migrations".
IoResult<StagingSweep> cleanup_staging(const std::filesystem::path& root, config::Harness harness,
                                       std::chrono::milliseconds lock_wait = kSweepLockWait);

// The staging sweep's configure step: `cleanup_staging` with the lines above. Main thread.
void sweep_staging_on_configure(const std::filesystem::path& root, config::Harness harness);

}  // namespace qor::migrate_storage
