/*
 * Rebuilds backup entries from database rows by joining three sources: the row gives order, id,
 * description, operation and time, the slot file gives the bytes, and the record in meta.json
 * gives mode, link target and created directories. merge_entry_lists then combines such a list
 * with the one in memory, sorts it by order and trims it. write_symlink_entry is the disk step for
 * link entries, and disk_entry_summaries answers from the disk index without reading slot files.
 * Failed slot reads and link steps come back as StoredError values.
 */
#include "backup/stored.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "backup/files.h"
#include "backup/node.h"
#include "backup/store.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace qor::backup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The metadata record of `backup_id` in a meta.json's entries: the first object with that id.
const json* find_record(const json& meta, const std::string& backup_id) {
  const json* entries = json_reader::member_or_null(meta, "entries");
  if (!entries || !entries->is_array()) return nullptr;
  for (const auto& e : *entries) {
    const std::string* id = json_reader::string_member_or_null(e, "backup_id");
    // Points into `meta`, so the result is good only while the caller keeps that json alive.
    if (id && *id == backup_id) return &e;
  }
  return nullptr;
}

}  // namespace

tl::expected<std::vector<BackupEntry>, StoredError> entries_from_rows(std::vector<db::BackupRow> rows,
                                                                      const std::vector<BackupEntry>* known) {
  std::unordered_map<std::string, std::optional<json>> metas;  // rows of one file share their meta.json
  std::vector<BackupEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // The copy is made before any file access, so a known entry cannot fail the call even when its
    // slot file is gone.
    if (known) {
      auto same = std::find_if(known->begin(), known->end(), [&](const BackupEntry& k) {
        return k.order == row.order && k.backup_id == row.backup_id;
      });
      if (same != known->end()) {
        out.push_back(*same);
        continue;
      }
    }
    BackupEntry e;
    // The tombstone flag wins over the kind column.
    e.kind = row.is_tombstone ? BackupKind::Tombstone : kind_from_name(row.kind);
    const json* record = nullptr;
    if (!row.backup_path) {
      if (e.kind != BackupKind::Tombstone) {
        return tl::unexpected(StoredError{std::make_error_code(std::errc::no_such_file_or_directory),
                                          "backup DB row " + row.backup_id + " has no backup_path"});
      }
    } else {
      const fs::path backup_path(*row.backup_path);
      std::optional<fs::path> meta_path;
      // The path may name meta.json itself; otherwise its sibling is used, so "a/b/3" leads to
      // "a/b/meta.json".
      if (backup_path.filename() == "meta.json") {
        meta_path = backup_path;
      } else if (backup_path.has_parent_path()) {
        meta_path = backup_path.parent_path() / "meta.json";
      }
      if (meta_path) {
        auto [it, fresh] = metas.try_emplace(meta_path->native());
        // An empty result is cached too, so one unreadable meta.json is tried once per call, not
        // once per row.
        if (fresh) it->second = files::read_json(*meta_path);
        if (it->second && it->second->is_object()) record = find_record(*it->second, row.backup_id);
      }
    }
    std::optional<fs::path> meta_target;
    if (record) {
      e.mode = files::read_mode(*record);
      if (const std::string* t = json_reader::string_member_or_null(*record, "link_target")) meta_target = fs::path(*t);
      e.created_dirs = files::read_created_dirs(*record);
    }
    if (e.kind != BackupKind::Tombstone) {
      auto bytes = fs_atomic::read_file(*row.backup_path);
      if (!bytes) return tl::unexpected(os_failure(bytes.error()));
      e.content = std::move(*bytes);
      // The slot's bytes are the fallback for the target, so a Symlink entry built here has a
      // link_target either way.
      if (e.kind == BackupKind::Symlink) e.link_target = meta_target ? *meta_target : fs::path(text::to_utf8_lossy(e.content));
    }
    e.order = row.order;
    // Moved only now, because find_record and the error text above still need the row's id.
    e.backup_id = std::move(row.backup_id);
    e.description = std::move(row.description);
    e.op_id = std::move(row.op_id);
    // Zero and negative times become 0; a plain cast would turn -1 into 18446744073709551615.
    e.timestamp = row.created_at > 0 ? static_cast<std::uint64_t>(row.created_at) : 0;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<DiskEntrySummary>> BackupStore::disk_entry_summaries(std::string_view session_id,
                                                                               const fs::path& key) const {
  const DiskFile* file = disk_file(session_id, key);
  // No entries on disk is reported as nullopt, not as an empty list.
  if (!file || file->count == 0) return std::nullopt;
  const files::MetaRecords records(file->dir / "meta.json");
  std::vector<DiskEntrySummary> out;
  for (std::size_t i = 0; i < file->count; ++i) {
    auto identity = files::read_identity(records.record(i), i);
    DiskEntrySummary s;
    s.order = identity.order;
    s.op_id = std::move(identity.op_id);
    out.push_back(std::move(s));
  }
  return out;
}

tl::expected<void, StoredError> write_symlink_entry(const fs::path& path, const fs::path& target) {
  const fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(os_failure(ec));
  }
  struct stat st;
  // lstat looks at the link itself, so a link to a directory can be replaced while a real
  // directory is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return tl::unexpected(StoredError{std::make_error_code(std::errc::is_a_directory), "path is a directory"});
    }
    // symlink() fails with EEXIST on an existing name, so the old file or link has to go first.
    if (::unlink(path.c_str()) != 0) return tl::unexpected(os_failure(errno));
  } else if (errno != ENOENT) {
    return tl::unexpected(os_failure(errno));
  }
  if (::symlink(target.c_str(), path.c_str()) != 0) return tl::unexpected(os_failure(errno));
  return {};
}

std::vector<BackupEntry> merge_entry_lists(std::vector<BackupEntry> from_db, const std::vector<BackupEntry>& in_memory) {
  auto same = [](const BackupEntry& a, const BackupEntry& b) { return a.order == b.order && a.backup_id == b.backup_id; };
  for (const auto& m : in_memory) {
    // For an entry present in both lists the database copy stays and the memory copy is skipped.
    if (std::none_of(from_db.begin(), from_db.end(), [&](const BackupEntry& d) { return same(d, m); })) {
      from_db.push_back(m);
    }
  }
  std::stable_sort(from_db.begin(), from_db.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.order < b.order; });
  // The list is sorted oldest first, so the surplus goes from the front: with a limit of 20, 23
  // entries lose their first 3.
  if (from_db.size() > kMaxBackupsPerFile) from_db.erase(from_db.begin(), from_db.end() - kMaxBackupsPerFile);
  return from_db;
}

}  // namespace qor::backup
