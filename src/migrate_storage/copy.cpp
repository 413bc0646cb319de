/*
 * Carries legacy items into the new layout one at a time, with copy_entry choosing the strategy
 * from the entry's kind. Whole items and single children take the same path: check the
 * destination, build a copy under a staging name beside it, then let place rename it, so the final
 * name shows finished content only. Trust lists are read, united and rewritten under a lock
 * instead. Errors travel up as IoResult values, while skips, successes and failures of single
 * children are logged here. The existence check must come before the copy, because a file system
 * lacking no-replace renames has nothing else to protect an existing destination.
 */
#include "migrate_storage/copy.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "compress/filters/trust_list.h"
#include "storage/layout.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::migrate_storage {
namespace {

// Holds the members shared by the records here; MigrationLog::write_record adds the time and the
// harness when the record is written.
nlohmann::json copy_record(const StorageEntry& entry, std::string_view level) {
  return {{"step", "copy"}, {"subtree", entry.name}, {"level", level}};
}

// Paths the log cannot hold without changing them are left out of the record.
void put_path(nlohmann::json& record, const std::filesystem::path& path) {
  if (auto p = path_json(path)) record["path"] = std::move(*p);
}

// A null child means the entry as a whole was skipped, and the record then has no path.
void log_already_exists(MigrationLog& log, const StorageEntry& entry, const std::filesystem::path* child) {
  auto r = copy_record(entry, "warn");
  if (child) put_path(r, *child);
  r["status"] = "already_exists";
  r["action"] = "skipped";
  log.write_record(std::move(r));
}

// `count_key` is "bytes" or "entries".
void log_ok(MigrationLog& log, const StorageEntry& entry, std::string_view count_key, std::uint64_t count) {
  auto r = copy_record(entry, "info");
  r["status"] = "ok";
  r[count_key] = count;
  log.write_record(std::move(r));
}

// An empty path succeeds at once: it is the parent of a bare relative name, meaning the working
// directory, and create_directories would report an error for it. A directory that already exists
// is also a success.
IoResult<void> create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  return {};
}

// Copies the link's text unchanged, so a relative target is resolved from the new location
// afterwards and a dangling link copies without error. Parents are not created here; the callers
// have made the directory first. An existing target is an error, since create_symlink does not
// replace.
IoResult<void> copy_link(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  const auto link_target = std::filesystem::read_symlink(source, ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  std::filesystem::create_symlink(link_target, target, ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  return {};
}

IoResult<void> copy_regular(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  std::error_code ec;
  // Without an overwrite option copy_file reports an error when the target exists.
  std::filesystem::copy_file(source, target, ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  sync_path(target);
  return {};
}

// One legacy item to a place that does not exist yet, by what the item itself is (a link is
// never followed).
IoResult<void> copy_item(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat st {};
  // lstat describes the link itself; with stat, a link to a directory would be walked as a tree.
  if (::lstat(source.c_str(), &st) != 0) return tl::unexpected(IoError::last_os_error());
  if (S_ISLNK(st.st_mode)) return copy_link(source, target);
  if (S_ISDIR(st.st_mode)) return copy_tree(source, target);
  // FIFOs, sockets and devices also end up here, and copy_file reports an error for them because
  // they are not regular files.
  return copy_regular(source, target);
}

// True for a dangling link as well, which status_readable reports as absent. Destination checks
// therefore ask both: either answer means the name is taken.
bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

enum class Placed { Yes, DestinationExists };

// Moves a finished staging copy into place. Something that appeared at the final path since it
// was checked is kept: the staging copy is dropped instead.
IoResult<Placed> place(const std::filesystem::path& staging, const std::filesystem::path& final_path) {
  // RENAME_NOREPLACE makes the kernel test and rename in one step, so nothing created between the
  // earlier check and this call is replaced.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return Placed::Yes;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without no-replace renames: the check before the copy has to do.
    if (::rename(staging.c_str(), final_path.c_str()) == 0) return Placed::Yes;
    return tl::unexpected(IoError::last_os_error());
  }
  // EEXIST alone means the place was taken; other errors are real failures and are passed up.
  if (errno != EEXIST) return tl::unexpected(IoError::last_os_error());
  std::error_code ec;
  // Removal is best effort: its error is dropped and the outcome is still DestinationExists.
  std::filesystem::remove_all(staging, ec);
  return Placed::DestinationExists;
}

// The whole item to its destination, unless something is there already.
IoResult<void> copy_whole(const MigrationContext& ctx, const StorageEntry& entry,
                          const std::filesystem::path& legacy, MigrationLog& log) {
  const auto destination = destination_path(ctx.to, ctx.harness, entry);
  auto already_exists = [&] { log_already_exists(log, entry, nullptr); };
  if (status_readable(destination) || is_link(destination)) {
    already_exists();
    return {};
  }
  // The staging name shares the destination's parent directory, so the final rename stays within
  // one file system and need not copy data.
  const auto staging = staging_path(destination, entry.name);
  if (auto made = create_dirs(staging.parent_path()); !made) return made;
  IoResult<void> copied;
  // The link test has to come first: is_file comes from the layout table, not the disk, and both
  // copy_regular and copy_tree would follow a link given as their source.
  if (is_link(legacy)) {
    copied = copy_link(legacy, staging);
  } else if (entry.is_file) {
    copied = copy_regular(legacy, staging);
  } else {
    copied = copy_tree(legacy, staging);
  }
  if (!copied) return copied;
  auto placed = place(staging, destination);
  if (!placed) return tl::unexpected(placed.error());
  if (*placed == Placed::DestinationExists) {
    already_exists();
    return {};
  }
  auto bytes = tree_size(legacy);
  if (!bytes) return tl::unexpected(bytes.error());
  log_ok(log, entry, "bytes", *bytes);
  return {};
}

// Children already in the destination are skipped, so a repeated run picks up just what is absent.
// With a (10 bytes) and c (5 bytes) new and b present, b gets an already_exists record and the
// entry logs ok with 15 bytes. If c fails to copy, it gets an error record, a stays in place, and
// the entry returns an error with no ok record.
IoResult<void> merge_children(const MigrationContext& ctx, const StorageEntry& entry,
                              const std::filesystem::path& legacy, MigrationLog& log) {
  const auto destination = destination_path(ctx.to, ctx.harness, entry);
  if (auto made = create_dirs(destination); !made) return made;
  auto children = sorted_entries(legacy);
  if (!children) return tl::unexpected(children.error());
  std::uint64_t total = 0;
  bool failed = false;
  auto already_exists = [&](const std::filesystem::path& child) { log_already_exists(log, entry, &child); };
  for (const auto& child : *children) {
    const auto dest_child = destination / child.filename();
    if (status_readable(dest_child) || is_link(dest_child)) {
      already_exists(dest_child);
      continue;
    }
    const auto staging = staging_path(dest_child, entry.name);
    if (auto copied = copy_item(child, staging); !copied) {
      auto r = copy_record(entry, "error");
      put_path(r, child);
      r["status"] = "error";
      r["error"] = copied.error().display();
      log.write_record(std::move(r));
      // A failed copy is remembered and the loop goes on, so one unreadable child does not hold
      // back its siblings. Failures to place or measure a child end the merge at once.
      failed = true;
      continue;
    }
    auto placed = place(staging, dest_child);
    if (!placed) return tl::unexpected(placed.error());
    if (*placed == Placed::DestinationExists) {
      already_exists(dest_child);
      continue;
    }
    auto bytes = tree_size(dest_child);
    if (!bytes) return tl::unexpected(bytes.error());
    // Counts the children placed by this run, not those that were there before.
    total = add_saturating(total, *bytes);
  }
  if (failed) return tl::unexpected(IoError::other("one or more children failed to copy"));
  log_ok(log, entry, "bytes", total);
  return {};
}

IoResult<void> union_list(const MigrationContext& ctx, const StorageEntry& entry, const std::filesystem::path& legacy,
                          MigrationLog& log) {
  // Both lists are read before anything is written, so a list that cannot be read leaves the
  // destination as it was.
  const auto destination = destination_path(ctx.to, ctx.harness, entry);
  // A running bridge may be adding a project to the same list: unite under its writers' lock so
  // neither addition is lost.
  auto held = compress::trust_list::lock(destination.parent_path());
  if (!held) return tl::unexpected(IoError::other(held.error().message()));
  auto current = read_trust_list(destination);
  if (!current) return tl::unexpected(current.error());
  auto legacy_list = read_trust_list(legacy);
  if (!legacy_list) return tl::unexpected(legacy_list.error());
  // The list keeps the form its readers already know: the new root's, else the legacy root's.
  const bool has_destination = status_readable(destination);
  // The file's presence is tested separately because a missing list reads as an empty one, whose
  // form says nothing about what readers expect.
  const auto form = has_destination ? current->form : legacy_list->form;
  std::vector<std::string> united;
  std::set<std::string> seen;
  // Current entries go first and keep their order, then legacy strings not yet seen: [b, a] with
  // [a, c] gives [b, a, c], or a, b, c in the object form. Duplicates within one list collapse
  // too.
  for (const auto* list : {&current->entries, &legacy_list->entries}) {
    for (const auto& s : *list) {
      if (seen.insert(s).second) united.push_back(s);
    }
  }
  // The object form is an ordered set.
  if (form == compress::trust_list::Form::Object) united.assign(seen.begin(), seen.end());
  if (auto written = write_text_atomic(destination, compress::trust_list::serialize(united, form)); !written) {
    return written;
  }
  // The count is the size of the united list, 3 in that example, not the number of strings added.
  log_ok(log, entry, "entries", united.size());
  return {};
}

}  // namespace

std::filesystem::path destination_path(const std::filesystem::path& to, config::Harness harness,
                                       const StorageEntry& entry) {
  if (entry.shared) return to / entry.name;
  return storage::harness_dir(to, harness) / entry.name;
}

// For the child abc of index, the result is like "staging-index-abc-4242-1700000000000". The
// process id and time set the name apart from leftovers of earlier runs. A final name that is
// empty, a dot name or not valid UTF-8 is replaced by the entry name, so the staging name stays
// printable.
std::filesystem::path staging_path(const std::filesystem::path& final_path, std::string_view entry_name) {
  const auto name = final_path.filename();
  const bool normal = !name.empty() && name != "." && name != ".." && text::is_valid_utf8(name.native());
  const std::string final_name = normal ? name.native() : std::string(entry_name);
  const auto staging = fmt::format("{}{}-{}-{}-{}", kStagingPrefix, entry_name, final_name, ::getpid(),
                                   wall_clock::unix_millis());
  return final_path.parent_path() / staging;
}

IoResult<void> copy_entry(const MigrationContext& ctx, const StorageEntry& entry, MigrationLog& log) {
  const auto legacy = ctx.from / entry.legacy_name;
  // This check follows links, so a legacy link whose target is gone is logged as missing and
  // skipped, which counts as success.
  if (!status_readable(legacy)) {
    auto r = copy_record(entry, "info");
    r["status"] = "missing";
    r["action"] = "skipped";
    log.write_record(std::move(r));
    return {};
  }
  switch (entry.kind) {
    case EntryKind::CopyWhole: return copy_whole(ctx, entry, legacy, log);
    case EntryKind::MergeChildren:
      // A legacy directory that is a link (say, to a larger disk) moves as that link.
      if (is_link(legacy)) return copy_whole(ctx, entry, legacy, log);
      return merge_children(ctx, entry, legacy, log);
    case EntryKind::UnionList: return union_list(ctx, entry, legacy, log);
  }
  return {};
}

// Stops at the first failure and leaves what was copied so far under target, so callers pass a
// staging path and rename it only on success.
IoResult<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto made = create_dirs(target); !made) return made;
  auto entries = sorted_entries(source);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (auto copied = copy_item(entry, target / entry.filename()); !copied) return copied;
  }
  // Synced after its children, when the directory holds all its names.
  sync_path(target);
  return {};
}

IoResult<std::vector<std::filesystem::path>> sorted_entries(const std::filesystem::path& dir) {
  auto listed = list_names(dir);
  if (!listed) return tl::unexpected(listed.error());
  auto& names = *listed;
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(dir / n);
  return out;
}

// Turns the reader's error into an IoError, so union_list can return it like its other failures.
IoResult<compress::trust_list::TrustFile> read_trust_list(const std::filesystem::path& path) {
  auto read = compress::trust_list::read_file(path);
  if (!read) return tl::unexpected(IoError::other(std::move(read.error())));
  return std::move(*read);
}

}  // namespace qor::migrate_storage
