// What the storage migration carries from a legacy root into the current layout, and how: a
// fixed table of eleven items, each copied whole, merged child by child, or (the trust list)
// united, every copy going through a "staging-" sibling that is renamed into place.
//
// The legacy root is only read. Nothing that exists in the new layout is overwritten, except the
// trust list, whose strings are united under the trust list's lock. Symbolic links met in the
// legacy root are recreated as links with the same target text, never followed, so a link loop or
// a link to "/" cannot make the migration copy the machine.
//
// Single-threaded, inside the migration lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compress/filters/trust_list.h"
#include "config/config.h"
#include "migrate_storage/file_services.h"

namespace qor::migrate_storage {

struct MigrationContext {
  std::filesystem::path from;
  std::filesystem::path to;
  std::filesystem::path log;
  config::Harness harness = config::Harness::OpenCode;
};

enum class EntryKind : std::uint8_t { CopyWhole = 0, MergeChildren = 1, UnionList = 2 };

struct StorageEntry {
  std::string_view name;         // in the new layout, and the `subtree` of its records
  std::string_view legacy_name;  // directly under the legacy root
  EntryKind kind;
  bool shared;   // <to>/<name> for every harness, else <to>/<harness>/<name>
  bool is_file;
};

// In the order the copy visits them.
inline constexpr std::array<StorageEntry, 11> kStorageLayout{{
    {"bash-tasks", "bash-tasks", EntryKind::CopyWhole, false, false},
    {"backups", "backups", EntryKind::CopyWhole, false, false},
    {"filters", "filters", EntryKind::MergeChildren, false, false},
    {"index", "index", EntryKind::MergeChildren, true, false},
    {"last_announced_version", "last_announced_version", EntryKind::CopyWhole, false, true},
    {"onnxruntime", "onnxruntime", EntryKind::MergeChildren, true, false},
    {"last-update-check.json", "last-update-check.json", EntryKind::CopyWhole, false, true},
    {"semantic", "semantic", EntryKind::MergeChildren, true, false},
    {"symbols", "symbols", EntryKind::MergeChildren, true, false},
    {"trusted-filter-projects.json", "trusted-filter-projects.json", EntryKind::UnionList, true, true},
    {"warned_tools.json", "warned_tools.json", EntryKind::CopyWhole, false, true},
}};

inline constexpr std::string_view kStagingPrefix = "staging-";

std::filesystem::path destination_path(const std::filesystem::path& to, config::Harness harness,
                                       const StorageEntry& entry);
// "staging-<entry>-<final name>-<pid>-<unix ms>" beside `final_path`.
std::filesystem::path staging_path(const std::filesystem::path& final_path, std::string_view entry_name);

// Migrates one item, writing its own log records; the error is what made the item fail.
IoResult<void> copy_entry(const MigrationContext& ctx, const StorageEntry& entry, MigrationLog& log);

// Copies the directory `source` to `target` (which must not exist yet): directories recursively,
// links as links, regular files with their permission bits, each synced.
IoResult<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// The entries of a directory, sorted by the bytes of their names.
IoResult<std::vector<std::filesystem::path>> sorted_entries(const std::filesystem::path& dir);

// The trust list of project filters in either of its forms (compress/filters/trust_list.h); a missing file
// is an empty list.
IoResult<compress::trust_list::TrustFile> read_trust_list(const std::filesystem::path& path);

}  // namespace qor::migrate_storage
