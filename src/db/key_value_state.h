// The key/value state the harness keeps its own bookkeeping in: per harness (table harness_state)
// or shared by every harness of the storage root (table host_state). A few keys also have a JSON
// fallback file: read when the database is closed or has no row, and rewritten after every
// successful write.
//
// Runs on the caller's thread; the database is held for one statement at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "config/config.h"
#include "db/state_db.h"
#include "support/error.h"

namespace qor::db {

// One scope of state: the commands that read and write it, how rows are selected and written.
struct StateScope {
  std::string_view get_command;
  std::string_view set_command;
  std::string_view select_sql;
  std::string_view upsert_sql;
  std::optional<std::string> harness;  // bound first in harness scope
};

// db_get_state and db_set_state of one harness ("opencode", "pi").
StateScope harness_scope(std::string harness_name);
// db_get_host_state and db_set_host_state.
StateScope host_scope();

// The fallback file of the key at hand, asked for only when needed (finding it may move a legacy
// copy into place); none when the key has none.
using FallbackFile = std::function<std::optional<std::filesystem::path>()>;

// The stored value: the row's, else the fallback file's (when it is UTF-8), else none.
// "db_error" when the database cannot be read. `db` is null while qor.db is closed.
tl::expected<std::optional<std::string>, error::QorError> get_state(StateDb* db, const StateScope& scope,
                                                                    const std::string& key,
                                                                    const FallbackFile& fallback);

// Writes the row (and then the fallback file, whose failure is only logged), or, without a
// database, the fallback file alone: "db_unavailable" when the key has none,
// "state_persistence_error" when it cannot be written; "db_error" when the row cannot.
tl::expected<void, error::QorError> set_state(StateDb* db, const StateScope& scope, const std::string& key,
                                              const std::string& value, const FallbackFile& fallback);

// The fallback file of a harness-scoped key (moving a legacy copy in first), or none.
std::optional<std::filesystem::path> harness_fallback_path(const std::filesystem::path& storage_root,
                                                           config::Harness harness, std::string_view key);
// `file_name` in the harness directory; a copy left directly in the storage root is moved there
// when the harness directory has none.
std::filesystem::path resolve_legacy_harness_file(const std::filesystem::path& harness_dir,
                                                  const std::filesystem::path& storage_root,
                                                  std::string_view file_name);

// Replaces `path` with exactly `bytes` (creating its directory), through "{name}.tmp.{pid}.{ms}".
tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qor::db
