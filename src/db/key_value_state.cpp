/*
 * Reads and writes text values by key in SQLite, with files as fallback. A StateScope carries the
 * statements, the command names used in error texts and, for harness state, the harness, so both
 * tables share get_state and set_state. A read turns to the file when there is no database or no
 * row. A write goes to the database and is then mirrored to the file, or goes to the file alone
 * when there is no database.
 */
#include "db/key_value_state.h"

#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::db {
namespace {

// The log target stays the state commands', so its filters and prefix are unchanged.
constexpr std::string_view kTarget = "qor::commands::state";

// The harness is ?1 and the key ?2 here and in the upsert, while the host statements begin with
// the key. The binding code relies on this order.
constexpr std::string_view kSelectHarness = "SELECT value FROM harness_state WHERE harness = ?1 AND key = ?2";
// The conflict clause needs a unique constraint on harness and key. Writing an existing key then
// updates its value and time instead of adding a row.
constexpr std::string_view kUpsertHarness =
    "INSERT INTO harness_state (harness, key, value, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(harness, key) DO UPDATE SET\n"
    "            value = excluded.value,\n"
    "            updated_at = excluded.updated_at";
constexpr std::string_view kSelectHost = "SELECT value FROM host_state WHERE key = ?1";
constexpr std::string_view kUpsertHost =
    "INSERT INTO host_state (key, value, updated_at)\n"
    "         VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(key) DO UPDATE SET\n"
    "            value = excluded.value,\n"
    "            updated_at = excluded.updated_at";

error::QorError db_error(std::string message) { return error::Refusal{"db_error", std::move(message)}; }

// A file that cannot be read and one that is not valid UTF-8 both count as nothing stored, not as
// an error.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = fs_atomic::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Reads the row; nullopt in the outer optional means "no row".
tl::expected<std::optional<std::string>, error::QorError> select_value(StateDb& db, const StateScope& scope,
                                                                       const std::string& key) {
  // The guard is declared before the statement, so the statement is destroyed first and the lock
  // is held for as long as it exists.
  auto guard = db.lock();
  if (!guard) return tl::unexpected(db_error(fmt::format("{} failed to lock database: {}", scope.get_command, guard.error())));
  auto failed = [&](const SqliteError& e) { return db_error(fmt::format("{} failed: {}", scope.get_command, e.message)); };
  auto st = guard->conn().prepare(scope.select_sql);
  if (!st) return tl::unexpected(failed(st.error()));
  // With a harness the key is bound at 2, without one at 1.
  int index = 1;
  if (scope.harness) {
    if (auto b = st->bind(index++, std::string_view(*scope.harness)); !b) return tl::unexpected(failed(b.error()));
  }
  if (auto b = st->bind(index, std::string_view(key)); !b) return tl::unexpected(failed(b.error()));
  auto row = st->step();
  if (!row) return tl::unexpected(failed(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = st->text(0);
  if (!value) return tl::unexpected(failed(value.error()));
  // The column is NOT NULL; a NULL can only come from a foreign writer and reads as nothing stored.
  return *value;
}

tl::expected<void, error::QorError> upsert_value(StateDb& db, const StateScope& scope, const std::string& key,
                                                 const std::string& value) {
  auto guard = db.lock();
  if (!guard) return tl::unexpected(db_error(fmt::format("{} failed to lock database: {}", scope.set_command, guard.error())));
  const auto now = static_cast<std::int64_t>(wall_clock::unix_millis());
  // Filled in placeholder order: harness, key, value and time become ?1 to ?4, and without a
  // harness the other three move up by one.
  std::vector<Param> binds;
  if (scope.harness) binds.emplace_back(std::string_view(*scope.harness));
  binds.emplace_back(std::string_view(key));
  binds.emplace_back(std::string_view(value));
  binds.emplace_back(now);
  if (auto done = guard->conn().execute(scope.upsert_sql, binds); !done) {
    return tl::unexpected(db_error(fmt::format("{} failed: {}", scope.set_command, done.error().message)));
  }
  return {};
}

}  // namespace

StateScope harness_scope(std::string harness_name) {
  return {"db_get_state", "db_set_state", kSelectHarness, kUpsertHarness, std::move(harness_name)};
}

StateScope host_scope() { return {"db_get_host_state", "db_set_host_state", kSelectHost, kUpsertHost, std::nullopt}; }

tl::expected<std::optional<std::string>, error::QorError> get_state(StateDb* db, const StateScope& scope,
                                                                    const std::string& key,
                                                                    const FallbackFile& fallback) {
  if (db) {
    // A database error is returned to the caller and does not lead to the file, so a failing
    // database is not mistaken for a missing value.
    auto found = select_value(*db, scope, key);
    if (!found) return found;
    if (*found) return found;
  }
  // The path is worked out only when needed, which matters if the callback uses
  // harness_fallback_path, as that can create a directory and move a file.
  const auto path = fallback();
  if (!path) return std::optional<std::string>();
  return read_text_file(*path);
}

tl::expected<void, error::QorError> set_state(StateDb* db, const StateScope& scope, const std::string& key,
                                              const std::string& value, const FallbackFile& fallback) {
  if (db) {
    if (auto done = upsert_value(*db, scope, key, value); !done) return done;
    if (const auto path = fallback()) {
      // The value is already in the database at this point, so a failed file copy is logged and
      // the call still succeeds.
      if (auto written = write_file_atomic(*path, value); !written) {
        log::warn(kTarget, "{} legacy write failed for {}: {}", scope.set_command, path->string(),
                  written.error().message());
      }
    }
    return {};
  }
  const auto path = fallback();
  // With neither a database nor a file for the key, the value has nowhere to go and the write is
  // refused.
  if (!path) {
    return tl::unexpected(error::Refusal{
        "db_unavailable", fmt::format("{}: database unavailable and no JSON fallback is defined for key '{}'",
                                      scope.set_command, key)});
  }
  if (auto written = write_file_atomic(*path, value); !written) {
    return tl::unexpected(error::Refusal{"state_persistence_error",
                                         fmt::format("{} JSON fallback write failed for {}: {}", scope.set_command,
                                                     path->string(), written.error().message())});
  }
  return {};
}

// Returns the new path in every case. If the move fails, the old file is not consulted and a read
// of the new path finds nothing stored.
std::filesystem::path resolve_legacy_harness_file(const std::filesystem::path& harness_dir,
                                                  const std::filesystem::path& storage_root,
                                                  std::string_view file_name) {
  auto new_path = harness_dir / file_name;
  std::error_code ec;
  // A file at the new place wins, and an old one beside it is left untouched.
  if (std::filesystem::exists(new_path, ec)) return new_path;
  const auto legacy = storage_root / file_name;
  if (!std::filesystem::exists(legacy, ec)) return new_path;
  // The directory must exist first, because a rename does not create its target's parent.
  fs_atomic::create_private_dirs(harness_dir, ec);
  if (ec) return new_path;
  std::filesystem::rename(legacy, new_path, ec);
  return new_path;
}

std::optional<std::filesystem::path> harness_fallback_path(const std::filesystem::path& storage_root,
                                                           config::Harness harness, std::string_view key) {
  const auto harness_dir = storage::harness_dir(storage_root, harness);
  if (key == "warned_tools") return harness_dir / "warned_tools.json";
  if (key == "last_update_check") return resolve_legacy_harness_file(harness_dir, storage_root, "last-update-check.json");
  if (key == "last_announced_version") {
    return resolve_legacy_harness_file(harness_dir, storage_root, "last_announced_version");
  }
  // Keys other than these three have no file: without a database they read as nothing stored and
  // cannot be written.
  return std::nullopt;
}

tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path();
  // A bare file name has an empty parent, and there is no directory to create for it.
  if (!dir.empty()) {
    std::error_code ec;
    fs_atomic::create_private_dirs(dir, ec);
    if (ec) return tl::unexpected(ec);
  }
  // The temporary file sits beside the target because a rename cannot cross file systems. The
  // process id and the time in milliseconds keep concurrent writers apart: process 4242 writing
  // warned_tools.json uses a name starting with warned_tools.json.tmp.4242.
  const auto tmp = dir / fmt::format("{}.tmp.{}.{}", fs_atomic::file_name_lossy(path, "state"), ::getpid(),
                                     wall_clock::unix_millis());
  return fs_atomic::replace_file(path, bytes, tmp);
}

}  // namespace qor::db
