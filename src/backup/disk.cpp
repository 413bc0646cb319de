// The backup tree on disk:
//   <root>/<path_hash(session id)>/session.json
//   <root>/<path_hash(session id)>/<path_hash(file key)>/meta.json and 0.bak ... 19.bak
// Slot i holds entry i of the file's list (0 = oldest); a tombstone has no slot. meta.json is
// replaced through meta.json.tmp, which is renamed over it and so never outlives a write.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/layout.h"
#include "storage/path_hash.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::backup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path slot_path(const fs::path& dir, std::size_t i) { return dir / (std::to_string(i) + ".bak"); }

// What a slot holds: the content, or a symlink's target as text (kept in `scratch`).
std::string_view slot_bytes(const BackupEntry& e, std::string& scratch) {
  if (e.kind != BackupKind::Symlink) return e.content;
  scratch = e.link_target ? path_text(*e.link_target) : std::string();
  return scratch;
}

json entry_json(const BackupEntry& e) {
  json dirs = json::array();
  for (const auto& d : e.created_dirs) dirs.push_back(path_text(d));
  json o = json::object();
  o["backup_id"] = e.backup_id;
  o["created_dirs"] = std::move(dirs);
  o["description"] = e.description;
  o["kind"] = std::string(kind_name(e.kind));
  o["link_target"] = e.kind == BackupKind::Symlink && e.link_target ? json(path_text(*e.link_target)) : json(nullptr);
  o["mode"] = e.mode ? json(*e.mode) : json(nullptr);
  o["op_id"] = e.op_id ? json(*e.op_id) : json(nullptr);
  o["order"] = order_to_decimal(e.order);
  o["timestamp"] = e.timestamp;
  return o;
}

std::string meta_json(std::string_view session_id, const fs::path& key, const std::vector<BackupEntry>& list) {
  json entries = json::array();
  for (const auto& e : list) entries.push_back(entry_json(e));
  json o = json::object();
  o["count"] = list.size();
  o["entries"] = std::move(entries);
  o["path"] = path_text(key);
  o["schema_version"] = kSchemaVersion;
  o["session_id"] = std::string(session_id);
  return files::dump_pretty(o);
}

bool is_tombstone_record(const json& record) {
  const std::string* kind = json_reader::string_member_or_null(record, "kind");
  return kind && *kind == "tombstone";
}

// One record of a directory's meta.json as a write needs it: its backup id (none when it has
// none) and whether it is a tombstone.
struct SlotRecord {
  std::optional<std::string> id;
  bool tombstone = false;
};

std::optional<WrittenDir::Stamp> stamp_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  return WrittenDir::Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The records of the directory's meta.json. Taken from what the store wrote there last while
// meta.json is still the file that write left (every change of a directory replaces its
// meta.json); read from disk otherwise.
std::vector<SlotRecord> read_records(const fs::path& dir, const DiskFile* known) {
  std::vector<SlotRecord> out;
  if (known && known->written && known->dir == dir && stamp_of(dir / "meta.json") == known->written->meta) {
    for (const auto& r : known->written->records) out.push_back({r.backup_id, r.tombstone});
    return out;
  }
  const files::MetaRecords records(dir / "meta.json");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& record = records.record(i);
    const std::string* id = json_reader::string_member_or_null(record, "backup_id");
    out.push_back({id ? std::optional<std::string>(*id) : std::nullopt, is_tombstone_record(record)});
  }
  return out;
}

// What the directory holds once `list` and its meta.json are written.
std::shared_ptr<const WrittenDir> written_dir(const fs::path& dir, const std::vector<BackupEntry>& list) {
  auto stamp = stamp_of(dir / "meta.json");
  if (!stamp) return std::make_shared<const WrittenDir>();  // written, but nothing to trust next time
  auto out = std::make_shared<WrittenDir>();
  out->meta = *stamp;
  for (const auto& e : list) out->records.push_back({e.backup_id, e.kind == BackupKind::Tombstone});
  return out;
}

// The slots of the directory's current list by backup id, so that entries already on disk are
// linked into the new directory instead of being copied again.
std::unordered_map<std::string, std::size_t> slots_by_id(const std::vector<SlotRecord>& records) {
  std::unordered_map<std::string, std::size_t> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].id || records[i].tombstone) continue;
    if (!out.emplace(*records[i].id, i).second) out[*records[i].id] = SIZE_MAX;  // an id twice: never trust either slot
  }
  return out;
}

// Links `from` to `to` when `from` is a regular file of exactly `size` bytes.
bool link_same_size(const fs::path& from, const fs::path& to, std::size_t size) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) {
    return false;
  }
  return ::link(from.c_str(), to.c_str()) == 0;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Moves the files of a complete staging directory over the live one, for file systems that cannot
// swap two directories in one step. Slots the new list does not have are removed first, so a
// reader never finds a slot without its meta.json entry growing stale for long.
bool move_over(const fs::path& staging, const fs::path& dir, const std::vector<BackupEntry>& list) {
  for (std::size_t i = 0; i < kMaxBackupsPerFile; ++i) {
    if (i >= list.size() || list[i].kind == BackupKind::Tombstone) ::unlink(slot_path(dir, i).c_str());
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind == BackupKind::Tombstone) continue;
    if (::rename(slot_path(staging, i).c_str(), slot_path(dir, i).c_str()) != 0) return false;
  }
  return ::rename((staging / "meta.json").c_str(), (dir / "meta.json").c_str()) == 0;
}

// Whether the first `n` records on disk are the first `n` entries of `list`, each slot in place with
// the size it should have: what lets a directory be changed where it stands instead of rebuilt.
bool slots_intact(const fs::path& dir, const std::vector<SlotRecord>& records, const std::vector<BackupEntry>& list,
                  std::size_t n) {
  std::string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const SlotRecord& record = records[i];
    const bool tombstone = list[i].kind == BackupKind::Tombstone;
    if (!record.id || *record.id != list[i].backup_id || record.tombstone != tombstone) return false;
    if (tombstone) continue;
    struct stat st;
    if (::lstat(slot_path(dir, i).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != slot_bytes(list[i], scratch).size()) {
      return false;
    }
  }
  return true;
}

// An undo takes the newest entry off a list and leaves every other slot where it is, so the
// directory is kept: the shorter list's meta.json replaces the old one, then the slot it no longer
// names goes. Only when the directory holds exactly the list and one entry more, each kept slot of
// the size it should have; anything else is rebuilt whole.
bool drop_newest_in_place(const fs::path& dir, const std::vector<SlotRecord>& records, const std::string& meta,
                          const std::vector<BackupEntry>& list) {
  if (records.size() != list.size() + 1 || !slots_intact(dir, records, list, list.size())) return false;
  if (!files::replace_private(dir / "meta.json", dir / "meta.json.tmp", meta)) return false;
  if (!records[list.size()].tombstone) ::unlink(slot_path(dir, list.size()).c_str());
  return true;
}

// The list grew by one entry at its end and every other entry kept its slot: only the new slot
// is written and meta.json replaced, so that a file backed up again costs two writes instead of
// a directory rebuilt with a link per older slot. The new slot is not named until meta.json
// names it; a slot of that number a kill left behind is replaced. Checked as
// `slots_intact`; anything else is rebuilt whole.
bool append_in_place(const fs::path& dir, const std::vector<SlotRecord>& records, const std::string& meta,
                     const std::vector<BackupEntry>& list) {
  if (records.size() == 0 || records.size() + 1 != list.size()) return false;
  if (!slots_intact(dir, records, list, records.size())) return false;
  const BackupEntry& added = list.back();
  if (added.kind != BackupKind::Tombstone) {
    const fs::path slot = slot_path(dir, records.size());
    std::error_code ec;
    std::string scratch;
    const std::string_view bytes = slot_bytes(added, scratch);
    if (!files::write_new_private(slot, bytes, ec)) {
      if (ec != std::errc::file_exists) return false;
      ::unlink(slot.c_str());
      ec.clear();
      if (!files::write_new_private(slot, bytes, ec)) return false;
    }
  }
  return files::replace_private(dir / "meta.json", dir / "meta.json.tmp", meta);
}

// Directories written side by side, each holding up to three files open until its run is done.
constexpr std::size_t kDirsInFlight = 64;

// The files of a file's backup directory that its next write is about to free, opened so that they
// close behind the write (see fs_atomic::close_in_background): with a full list, meta.json, the
// oldest slot and the own-write record, which a rebuild that evicts the oldest entry deletes with
// the old directory. A write in place frees no more than its old meta.json.
std::vector<fs_atomic::FileHandle> hold_freed_files(const fs::path& dir, std::size_t entries) {
  std::vector<fs_atomic::FileHandle> out;
  if (entries < kMaxBackupsPerFile) return out;
  auto hold = [&](const fs::path& file) {
    fs_atomic::FileHandle fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0) out.push_back(std::move(fd));
  };
  hold(dir / "meta.json");
  hold(slot_path(dir, 0));
  hold(dir / "own_write");
  return out;
}

}  // namespace

std::optional<fs::path> BackupStore::backups_root() const {
  if (!storage_dir_) return std::nullopt;
  return storage::backups_dir(*storage_dir_, namespace_);
}

std::optional<fs::path> BackupStore::session_dir(std::string_view session_id) const {
  auto root = backups_root();
  if (!root) return std::nullopt;
  return *root / storage::path_hash(session_id);
}

const DiskFile* BackupStore::disk_file(std::string_view session_id, const fs::path& key) const {
  auto s = disk_index_.find(std::string(session_id));
  if (s == disk_index_.end()) return nullptr;
  auto f = s->second.find(key.native());
  return f == s->second.end() ? nullptr : &f->second;
}

std::optional<std::uint64_t> BackupStore::last_access(std::string_view session_id) const {
  auto it = last_access_.find(std::string(session_id));
  if (it == last_access_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const WrittenDir> BackupStore::write_file_dir(const fs::path& session_dir, const fs::path& file_dir,
                                                              std::string_view session_id, const fs::path& key,
                                                              const std::vector<BackupEntry>& list,
                                                              const DiskFile* known) const {
  const std::vector<SlotRecord> records = read_records(file_dir, known);
  const std::string meta = meta_json(session_id, key, list);
  if (drop_newest_in_place(file_dir, records, meta, list) || append_in_place(file_dir, records, meta, list)) {
    return written_dir(file_dir, list);
  }
  // The new directory is built completely beside the live one and then swapped in, so the slots
  // and the meta.json that names them always change together.
  const fs::path staging = session_dir / (file_dir.filename().native() + ".tmp");
  remove_tree(staging);  // left by an interrupted write
  if (::mkdir(staging.c_str(), 0700) != 0) {
    log::warn(kLogTarget, "failed to create backup dir: {}", files::os_error_text(errno));
    return nullptr;
  }
  const auto on_disk = slots_by_id(records);
  std::error_code ec;
  std::string scratch;
  for (std::size_t i = 0; i < list.size() && !ec; ++i) {
    const BackupEntry& e = list[i];
    if (e.kind == BackupKind::Tombstone) continue;
    const std::string_view bytes = slot_bytes(e, scratch);
    if (auto it = on_disk.find(e.backup_id);
        it != on_disk.end() && it->second != SIZE_MAX &&
        link_same_size(slot_path(file_dir, it->second), slot_path(staging, i), bytes.size())) {
      continue;
    }
    files::write_new_private(slot_path(staging, i), bytes, ec);
  }
  if (!ec) files::write_new_private(staging / "meta.json", meta, ec);
  if (ec) {
    log::warn(kLogTarget, "failed to write backups of {}: {}; the previous backups stay on disk", path_text(key),
              files::os_error_text(ec));
    remove_tree(staging);
    return nullptr;
  }

  struct stat st;
  if (::lstat(file_dir.c_str(), &st) != 0) {
    if (::rename(staging.c_str(), file_dir.c_str()) == 0) return written_dir(file_dir, list);
  } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, file_dir.c_str(), RENAME_EXCHANGE) == 0) {
    remove_tree(staging);  // now the previous directory
    return written_dir(file_dir, list);
  } else if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && S_ISDIR(st.st_mode)) {
    const bool moved = move_over(staging, file_dir, list);
    remove_tree(staging);
    return moved ? written_dir(file_dir, list) : nullptr;
  }
  log::warn(kLogTarget, "failed to write backups of {}: {}; the previous backups stay on disk", path_text(key),
            files::os_error_text(errno));
  remove_tree(staging);
  return nullptr;
}

namespace {

// The session's directory with its marker, made when missing; none without storage or when it
// cannot be made.
std::optional<fs::path> ready_session_dir(std::optional<fs::path> dir_s, std::string_view session_id) {
  if (!dir_s || !files::create_session_dir(*dir_s)) return std::nullopt;
  struct stat st;
  if (::stat((*dir_s / "session.json").c_str(), &st) != 0) {
    files::write_session_marker(*dir_s, session_id, files::unix_seconds());
  }
  return dir_s;
}

}  // namespace

void BackupStore::persist_file_backups(std::string_view session_id, const fs::path& key,
                                       const std::vector<BackupEntry>& list) {
  if (batch_depth_ > 0) {
    pending_dirs_[std::string(session_id)].insert(key.native());
    return;
  }
  auto dir_s = ready_session_dir(session_dir(session_id), session_id);
  if (!dir_s) return;
  const fs::path dir_f = *dir_s / storage::path_hash_of(key);
  auto written = write_file_dir(*dir_s, dir_f, session_id, key, list, disk_file(session_id, key));
  if (!written) return;
  record_written(session_id, key, list, dir_f, std::move(written));
  flush_rows();
}

void BackupStore::record_written(std::string_view session_id, const fs::path& key, const std::vector<BackupEntry>& list,
                                 const fs::path& file_dir, std::shared_ptr<const WrittenDir> written) const {
  disk_index_[std::string(session_id)][key.native()] = DiskFile{file_dir, list.size(), std::move(written)};
  mirror_rows(session_id, key, list, file_dir);
}

void BackupStore::write_file_dirs(std::string_view session_id, const std::vector<std::string>& keys) const {
  auto dir_s = ready_session_dir(session_dir(session_id), session_id);
  if (!dir_s) return;
  struct Job {
    fs::path key;
    const std::vector<BackupEntry>* list = nullptr;
    fs::path dir;
    const DiskFile* known = nullptr;
    std::shared_ptr<const WrittenDir> written;  // none until written
    std::vector<fs_atomic::FileHandle> held;  // files the write frees (see hold_freed_files)
  };
  std::vector<Job> jobs;
  for (const auto& k : keys) {
    fs::path key(k);
    // A file whose list emptied meanwhile had its backups deleted, not rewritten.
    const auto* list = entries_for(session_id, key);
    if (!list || list->empty()) continue;
    fs::path dir = *dir_s / storage::path_hash_of(key);
    const DiskFile* known = disk_file(session_id, key);
    jobs.push_back({std::move(key), list, std::move(dir), known, nullptr, {}});
  }
  // Each file's directory is its own: they are written side by side, a run of files at a time, so
  // that the files held open stay far below the process's limit of open files.
  auto write_dirs = [&] {
    for (std::size_t begin = 0; begin < jobs.size(); begin += kDirsInFlight) {
      const std::size_t end = std::min(jobs.size(), begin + kDirsInFlight);
      data_parallel::for_each_index(end - begin, [&](std::size_t j) {
        Job& job = jobs[begin + j];
        job.held = hold_freed_files(job.dir, job.list->size());
        job.written = write_file_dir(*dir_s, job.dir, session_id, job.key, *job.list, job.known);
      });
      std::vector<fs_atomic::FileHandle> freed;
      for (std::size_t i = begin; i < end; ++i) {
        for (auto& f : jobs[i].held) freed.push_back(std::move(f));
      }
      fs_atomic::close_in_background(std::move(freed));
    }
    return std::all_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.written != nullptr; });
  };
  // The rows every list will have once its directory holds it are built and written meanwhile,
  // and kept when every directory was written; else they are written afterwards for the
  // directories that were, as before. The jobs' keys, lists and directories stay as they are
  // while the directories are written.
  auto add_rows = [&](PendingRowMap& rows) {
    for (const auto& job : jobs) {
      if (auto pending = rows_of(session_id, job.key, *job.list, job.dir)) {
        rows[{pending->session_id, pending->file_path}] = std::move(*pending);
      }
    }
  };
  PendingRowMap rows = std::exchange(pending_rows_, {});
  const bool rows_written = write_rows_beside(rows, add_rows, write_dirs);
  for (const auto& job : jobs) {
    if (job.written) {
      disk_index_[std::string(session_id)][job.key.native()] = DiskFile{job.dir, job.list->size(), job.written};
    } else {
      rows.erase({std::string(session_id), path_text(job.key)});
    }
  }
  if (!rows_written) pending_rows_.merge(rows);
}

void BackupStore::flush_batch() const {
  auto dirs = std::exchange(pending_dirs_, {});
  for (const auto& [session_id, keys] : dirs) write_file_dirs(session_id, {keys.begin(), keys.end()});
  // After the directories: a record goes beside the backups it follows.
  auto own = std::exchange(pending_own_writes_, {});
  for (const auto& [session_id, keys] : own) write_own_writes(session_id, {keys.begin(), keys.end()});
  flush_rows();
}

void BackupStore::touch_session(std::string_view session_id) {
  const std::uint64_t now = files::unix_seconds();
  last_access_[std::string(session_id)] = now;
  if (batch_depth_ > 0) {
    pending_touches_.insert(std::string(session_id));
    return;
  }
  auto dir_s = session_dir(session_id);
  if (dir_s && files::create_session_dir(*dir_s)) files::write_session_marker(*dir_s, session_id, now);
}

std::optional<std::vector<BackupEntry>> BackupStore::load_disk_entries(std::string_view session_id,
                                                                       const fs::path& key) const {
  const DiskFile* file = disk_file(session_id, key);
  if (!file || file->count == 0) return std::nullopt;
  const files::MetaRecords records(file->dir / "meta.json");
  std::vector<BackupEntry> out;
  for (std::size_t i = 0; i < file->count; ++i) {
    const json& m = records.record(i);
    BackupEntry e;
    const std::string* kind = json_reader::string_member_or_null(m, "kind");
    e.kind = kind ? kind_from_name(*kind) : BackupKind::Content;
    if (e.kind != BackupKind::Tombstone) {
      auto bytes = fs_atomic::read_file(slot_path(file->dir, i));
      if (!bytes) continue;  // only this entry is lost
      e.content = std::move(*bytes);
      if (e.kind == BackupKind::Symlink) {
        const std::string* target = json_reader::string_member_or_null(m, "link_target");
        e.link_target = fs::path(target ? *target : text::to_utf8_lossy(e.content));
      }
    }
    auto identity = files::read_identity(m, i);
    e.backup_id = std::move(identity.backup_id);
    e.timestamp = identity.timestamp;
    e.order = identity.order;
    e.op_id = std::move(identity.op_id);
    const std::string* desc = json_reader::string_member_or_null(m, "description");
    e.description = desc ? *desc : "restored from disk";
    e.mode = files::read_mode(m);
    e.created_dirs = files::read_created_dirs(m);
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qor::backup
