/*
 * Reports how far a migration got by reading its marker files, and removes staging copies left
 * behind. The report goes from the markers through a JSON object to one line on stdout. The sweep
 * derives its directories from the storage layout, takes the migration lock, then deletes matching
 * entries directory by directory. Its configure wrapper turns each outcome into at most one log
 * line.
 */
#include "migrate_storage/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "support/fs_lock.h"
#include "support/protocol.h"
#include "support/log.h"
#include "migrate_storage/copy.h"
#include "support/text.h"

namespace qor::migrate_storage {
namespace {

std::string lossy(const std::filesystem::path& p) { return text::to_utf8_lossy(p.native()); }

// The directories a migration of `harness` into `root` puts staging copies in.
std::set<std::filesystem::path> swept_dirs(const std::filesystem::path& root, config::Harness harness) {
  // A set, because layout entries can share a parent, which then needs only one sweep.
  std::set<std::filesystem::path> dirs;
  for (const auto& entry : kStorageLayout) {
    const auto destination = destination_path(root, harness, entry);
    // Merged entries are swept inside their destination, the others beside it: for `root/a/b` that
    // is `root/a`.
    if (entry.kind == EntryKind::MergeChildren) {
      dirs.insert(destination);
    } else {
      const auto parent = destination.parent_path();
      dirs.insert(parent.empty() ? root : parent);
    }
  }
  return dirs;
}

IoResult<std::uint64_t> sweep(const std::filesystem::path& dir) {
  auto entries = sorted_entries(dir);
  if (!entries) {
    // A directory that was never created has nothing to sweep, so it counts as 0 rather than an
    // error.
    if (entries.error().code == std::errc::no_such_file_or_directory) return 0;
    return tl::unexpected(entries.error());
  }
  std::uint64_t removed = 0;
  for (const auto& path : *entries) {
    const std::string name = path.filename().native();
    // A name that is not valid UTF-8 is left alone even if it starts with the prefix.
    if (!text::is_valid_utf8(name) || !name.starts_with(kStagingPrefix)) continue;
    struct stat st {};
    // lstat judges a link itself, so a link to a directory is unlinked and its target stays
    // untouched.
    if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(IoError::last_os_error());
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
      ec = {errno, std::generic_category()};
    }
    if (ec) return tl::unexpected(IoError::os(ec));
    // Counts top-level items: a whole staging tree adds 1.
    ++removed;
  }
  return removed;
}

}  // namespace

nlohmann::json status_report(const std::filesystem::path& to, config::Harness harness,
                             const std::optional<std::filesystem::path>& from) {
  nlohmann::json report = {{"harness", config::harness_name(harness)}, {"target_root", lossy(to)}};
  const auto target_marker = target_marker_path(to, harness);
  const auto content = read_file(target_marker);
  // Being readable is enough: a marker that does not parse still reports migrated as true, but
  // without the time, source and version.
  report["migrated"] = content.has_value();
  if (content) {
    report["marker_path"] = lossy(target_marker);
    if (auto marker = parse_marker(*content)) {
      report["migrated_at"] = marker->timestamp;
      report["source_path"] = marker->source_path;
      report["qor_version"] = marker->qor_version;
    }
  }
  if (from) {
    const auto source_marker = source_marker_path(*from);
    const bool present = status_readable(source_marker);
    report["source_marker_path"] = lossy(source_marker);
    report["source_marker_present"] = present;
    // A migration writes the source marker first, so a source marker alone means it stopped
    // between the two.
    report["partial_state"] = present && !status_readable(target_marker);
  }
  return report;
}

void run_status(const std::filesystem::path& to, config::Harness harness,
                const std::optional<std::filesystem::path>& from) {
  // The newline is part of the buffer, so a single write under the stream lock keeps the line
  // whole among threads.
  const std::string line = protocol::dump_json(status_report(to, harness, from)) + "\n";
  ::flockfile(stdout);
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
  ::funlockfile(stdout);
}

IoResult<StagingSweep> cleanup_staging(const std::filesystem::path& root, config::Harness harness,
                                       std::chrono::milliseconds lock_wait) {
  // Nothing is swept under a root that does not exist, and no lock directory is made for it.
  if (!status_readable(root)) return StagingSweep{};
  std::error_code ec;
  // Creates one level only, since the root is known to exist; a lock directory already there is no
  // error.
  std::filesystem::create_directory(lock_dir(root), ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  // Holding the migration lock keeps a migration from starting while the sweep runs; a live
  // holder means its staging copies are still being written.
  auto held = fs_lock::FsLock::acquire(lock_path(root), lock_wait);
  if (!held) {
    // Running out of wait time is a normal result, not an error.
    if (held.error().is_timed_out()) return StagingSweep{true, 0};
    return tl::unexpected(IoError::other(fmt::format("filesystem lock I/O error: {}", IoError::os(held.error().io).display())));
  }
  // `held` stays in scope until the return, so the lock covers every directory.
  StagingSweep result;
  for (const auto& dir : swept_dirs(root, harness)) {
    auto removed = sweep(dir);
    if (!removed) return tl::unexpected(removed.error());
    result.removed += *removed;
  }
  return result;
}

void sweep_staging_on_configure(const std::filesystem::path& root, config::Harness harness) {
  constexpr std::string_view kConfigureTarget = "qor::commands::configure";
  // Failures end here as a warning, and a sweep that removed nothing logs nothing.
  if (auto swept = cleanup_staging(root, harness); !swept) {
    log::warn(kConfigureTarget, "staging cleanup failed: {} (will retry next configure)", swept.error().display());
  } else if (swept->skipped_migration_running) {
    log::info(kConfigureTarget, "staging cleanup skipped: a storage migration is running (will retry next configure)");
  } else if (swept->removed > 0) {
    log::info(kConfigureTarget, "swept {} staging directory orphans from prior migrations", swept->removed);
  }
}

}  // namespace qor::migrate_storage
