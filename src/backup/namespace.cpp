// Configuration of the backup store and the opening of its namespace <storage>/<harness>/backups:
// the legacy root <storage>/backups is moved in, idle sessions are swept, flat per-file directories
// of the layout without sessions are adopted into the default session, and `disk_index` is rebuilt.
// The steps run strictly in that order, so each sees the result of the one before.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/layout.h"
#include "storage/legacy_dir.h"
#include "storage/path_hash.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::backup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory, read before any of them is moved or removed; unreadable entries are
// left out. Nothing when it cannot be listed.
std::optional<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::string shown(const fs::path& p) { return path_text(p); }

void sweep_idle_sessions(const fs::path& root, std::uint32_t idle_hours) {
  if (!path_exists(root)) return;
  const std::uint64_t now = files::unix_seconds();
  const bool before_epoch = now == 0;
  const std::uint64_t hours = idle_hours == 0 ? kIdleHoursFallback : idle_hours;
  const std::uint64_t span = hours * 3600;
  const std::uint64_t cutoff = span > now ? 0 : now - span;
  auto children = list_dir(root);
  if (!children) return;
  for (const auto& p : *children) {
    if (!is_dir(p) || path_exists(p / "meta.json")) continue;  // a flat legacy directory is adopted, not swept
    auto marker = files::read_json(p / "session.json");
    if (!marker) continue;
    const json* v = json_reader::member_or_null(*marker, "last_accessed");
    auto last = v ? json_reader::non_negative_or_none(*v) : std::nullopt;
    if (!last || before_epoch || *last >= cutoff) continue;
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) {
      log::warn(kLogTarget, "failed to remove stale backup session {}: {}", shown(p), files::os_error_text(ec));
    } else {
      log::warn(kLogTarget, "removed stale backup session {} (last_accessed={})", shown(p), *last);
    }
  }
}

// Gives a migrated meta.json the fields of the current layout, synthesising entries for a file
// that only recorded its count.
void upgrade_meta(const fs::path& dir) {
  auto value = files::read_json(dir / "meta.json");
  if (!value) return;
  if (value->is_object()) {
    (*value)["schema_version"] = kSchemaVersion;
    (*value)["session_id"] = std::string(kDefaultSession);
    if (!value->contains("entries")) {
      const json* count = json_reader::member_or_null(*value, "count");
      // No layout ever kept more slots than this; a corrupt count must not grow the file unbounded.
      const std::uint64_t n = std::min<std::uint64_t>(count ? json_reader::non_negative_or_none(*count).value_or(0) : 0,
                                                      kMaxBackupsPerFile);
      json entries = json::array();
      for (std::uint64_t i = 0; i < n; ++i) {
        entries.push_back(json{{"backup_id", "disk-" + std::to_string(i)},
                               {"description", "restored from disk"},
                               {"op_id", nullptr},
                               {"timestamp", 0}});
      }
      (*value)["entries"] = std::move(entries);
    }
  }
  files::replace_private(dir / "meta.json", dir / "meta.json.tmp", files::dump_pretty(*value));
}

void adopt_flat_legacy_dirs(const fs::path& root) {
  if (!path_exists(root)) return;
  const fs::path default_dir = root / storage::path_hash(kDefaultSession);
  auto children = list_dir(root);
  if (!children) return;
  std::size_t migrated = 0;
  for (const auto& p : *children) {
    if (!is_dir(p) || p == default_dir || !path_exists(p / "meta.json")) continue;
    std::error_code ec;
    if (!fs_atomic::create_private_dirs(default_dir, ec)) {
      log::warn(kLogTarget, "failed to create default session dir: {}", files::os_error_text(ec));
      return;
    }
    if (!p.has_filename()) continue;
    const fs::path target = default_dir / p.filename();
    if (path_exists(target)) continue;
    if (::rename(p.c_str(), target.c_str()) != 0) {
      log::warn(kLogTarget, "failed to migrate legacy backup {}: {}", shown(p), files::os_error_text(errno));
      continue;
    }
    ++migrated;
    upgrade_meta(target);
  }
  if (migrated == 0) return;
  log::info(kLogTarget, "migrated {} legacy backup entries into default session namespace", migrated);
  files::write_session_marker(default_dir, kDefaultSession, files::unix_seconds());
}

// A per-file directory is trusted only when its name is the hash of the absolute, dot-dot-free
// path its meta.json claims, so a planted or stale directory cannot redirect undo elsewhere.
bool valid_file_dir(const fs::path& dir, const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (const auto& c : fs::path(path)) {
    if (c == "..") return false;
  }
  const std::string name = dir.filename().native();
  return text::is_valid_utf8(name) && name == storage::path_hash(path);
}

}  // namespace

void BackupStore::set_harness(std::string_view harness_name) {
  std::unique_lock lock(settings_mu_);
  settings_.harness = harness_name == "pi" ? "pi" : "opencode";
}

void BackupStore::set_project_key(std::string key) {
  std::unique_lock lock(settings_mu_);
  settings_.project_key = std::move(key);
}

void BackupStore::set_storage_dir(fs::path storage_dir, std::string_view harness_name, std::uint32_t idle_hours) {
  open_namespace(std::move(storage_dir), harness_name == "pi" ? "pi" : "opencode", idle_hours);
}

void BackupStore::set_db(db::StateDbHandle handle) {
  std::unique_lock lock(settings_mu_);
  settings_.db = std::move(handle);
}

void BackupStore::clear_db() {
  std::unique_lock lock(settings_mu_);
  settings_.db.reset();
}

void BackupStore::open_namespace(fs::path storage_dir, std::string namespace_name, std::uint32_t idle_hours) {
  const fs::path legacy = storage::backups_dir(storage_dir, std::nullopt);
  storage_dir_ = std::move(storage_dir);
  namespace_ = std::move(namespace_name);
  entries_.clear();
  disk_index_.clear();
  own_writes_.clear();
  last_access_.clear();
  const fs::path root = *backups_root();

  storage::move_legacy_dir(legacy, root, {kLogTarget, "backup", "backups"});
  sweep_idle_sessions(root, idle_hours);
  adopt_flat_legacy_dirs(root);

  if (!path_exists(root)) return;
  auto sessions = list_dir(root);
  if (!sessions) return;
  std::size_t restored = 0;
  std::size_t invalid = 0;
  for (const auto& sd : *sessions) {
    if (!is_dir(sd)) continue;
    auto marker = files::read_json(sd / "session.json");
    const std::string* session_id = marker ? json_reader::string_member_or_null(*marker, "session_id") : nullptr;
    if (!session_id) {
      log::warn(kLogTarget, "skipping backup session dir without readable session marker: {}", shown(sd));
      continue;
    }
    auto file_dirs = list_dir(sd);
    if (!file_dirs) continue;
    DiskMap& files_of_session = disk_index_[*session_id];
    for (const auto& fd : *file_dirs) {
      if (!is_dir(fd)) continue;
      auto meta = files::read_json(fd / "meta.json");
      if (!meta) continue;
      const std::string* path = json_reader::string_member_or_null(*meta, "path");
      const json* count_value = json_reader::member_or_null(*meta, "count");
      auto count = count_value ? json_reader::non_negative_or_none(*count_value) : std::nullopt;
      if (!path || !count) continue;
      if (!valid_file_dir(fd, *path)) {
        ++invalid;
        log::debug(kLogTarget, "skipping backup entry with invalid path metadata: {}", shown(fd / "meta.json"));
        continue;
      }
      // Slots end at 19: a larger count (a corrupt file) would only make every read probe in vain.
      const auto slots = static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxBackupsPerFile));
      files_of_session[fs::path(*path).native()] = DiskFile{fd, slots, nullptr};
      ++restored;
    }
    if (files_of_session.empty()) disk_index_.erase(*session_id);
  }
  if (invalid > 0) {
    log::debug(kLogTarget, "skipped {} legacy backup entries with mismatched path-hash directories", invalid);
  }
  if (restored > 0) {
    log::info(kLogTarget, "loaded {} backup entries across {} session(s) from disk", restored, disk_index_.size());
  }
}

}  // namespace qor::backup
