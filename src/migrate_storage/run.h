// The one-shot storage migration: carries one harness's state from a legacy storage root into
// the current layout under a new root, by copying, and answers with an exit code 0 to 5 and a
// JSON-lines log. Guarded by a free-space preflight, the migration lock on the new root and the
// two marker files that make a finished migration a no-op when it runs again.
//
// Blocks the calling thread until done; while the lock is held its heartbeat thread keeps it
// alive. Writes nothing to stdout (except the `--status` report) and, on stderr, only the log's
// one warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "migrate_storage/migrate_storage.h"
#include "migrate_storage/copy.h"
#include "migrate_storage/file_services.h"

namespace qor::migrate_storage {

struct MigrateOptions {
  // Used as the free space instead of asking the file system (tests).
  std::optional<std::uint64_t> free_bytes_override;
  // How long to wait for another run's migration lock.
  std::chrono::milliseconds lock_timeout{30000};
};

enum ExitCode : std::uint8_t {
  kExitOk = 0,
  kExitSourceUnreadable = 1,
  kExitNoSpace = 2,
  kExitLockContention = 3,
  kExitPartialMarkers = 4,
  kExitFailed = 5,
};

std::uint8_t run_migration(const MigrateArgs& args, const MigrateOptions& options);

IoResult<void> write_source_marker(const MigrationContext& ctx);
// Creates the harness directory first.
IoResult<void> write_target_marker(const MigrationContext& ctx);
void log_complete(MigrationLog& log, std::uint64_t duration_ms);

}  // namespace qor::migrate_storage
