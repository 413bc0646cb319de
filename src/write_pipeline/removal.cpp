/*
 * Classifies what stands at a path and deletes files or whole trees with their backups taken
 * first. scan_tree divides a tree into regular files and entries that rule a deletion out;
 * remove_tree takes that file list as given and does not check it again, so the scan has to come
 * first and its failure and offending entries have to be judged before the call. Both removal
 * functions file backups under the caller's Operation and report deletions only once the files are
 * gone.
 */
#include "write_pipeline/removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backup/files.h"
#include "ignore/walk.h"
#include "support/error.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

namespace {

using error::os_error_text;

// Every ignore source and the hidden-name filter are off because remove_all spares nothing: a file
// this walk skipped would be deleted with no backup.
ignore::Walker tree_walker(const fs::path& dir) {
  ignore::WalkOptions opts;
  opts.rules.git_ignore = opts.rules.git_exclude = opts.rules.git_global = opts.rules.dot_ignore = false;
  opts.global_excludes.emplace();
  opts.skip_hidden = false;
  opts.parents = false;
  return ignore::Walker(dir, std::move(opts));
}

}  // namespace

// Only ENOENT means Missing; another failure, such as EACCES on a parent directory, comes back as
// error text, so it can't pass for an absent file.
tl::expected<EntryKind, std::string> inspect_entry(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    return tl::unexpected(os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (!S_ISREG(st.st_mode)) return EntryKind::Other;
  // Tested last, since directories commonly have a link count of 2 or more as well.
  if (st.st_nlink >= 2) return EntryKind::HardLinked;
  return EntryKind::Regular;
}

TreeScan scan_tree(const fs::path& dir) {
  TreeScan scan;
  // Directories on the way down, each with whether anything was found in it yet: a directory is
  // known to be empty when the walk leaves it.
  struct Open {
    std::string path;
    std::size_t depth;
    bool has_entries;
  };
  std::vector<Open> open;
  // An entry at depth 2 ends every open directory at depth 2 or deeper: it is their sibling or
  // lies higher up, so nothing more can turn up in them.
  auto close_to = [&](std::size_t depth) {
    while (!open.empty() && open.back().depth >= depth) {
      if (!open.back().has_entries) scan.offending.push_back(open.back().path);
      open.pop_back();
    }
  };
  tree_walker(dir).run(
      [&](const ignore::Entry& e) {
        if (scan.failure) return false;
        close_to(e.depth);
        // Set before the type is looked at, so a directory holding just a symlink is not listed as
        // empty too.
        if (!open.empty()) open.back().has_entries = true;
        switch (e.type) {
          case ignore::FileType::Dir: open.push_back({e.path, e.depth, false}); break;
          case ignore::FileType::File: {
            struct stat st;
            // The walker's type says nothing of the link count, so a second look is needed.
            if (::lstat(e.path.c_str(), &st) != 0) {
              scan.failure = os_error_text(errno);
              return false;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink >= 2) {
              scan.offending.push_back(e.path);
            } else {
              scan.files.push_back(e.path);
            }
            break;
          }
          case ignore::FileType::Symlink:
          case ignore::FileType::Other: scan.offending.push_back(e.path); break;
        }
        return true;
      },
      [&](const ignore::WalkError& err) {
        if (!scan.failure) scan.failure = err.message;
      });
  // After a failure the open directories may hold unread entries, so none is called empty.
  if (!scan.failure) close_to(0);
  return scan;
}

// When nothing is at the path the backup is empty but no error, and unlink then fails with ENOENT.
tl::expected<std::optional<std::string>, RemovalFailure> remove_file(Operation& op, const fs::path& path,
                                                                     std::string_view description) {
  auto backed = op.back_up_entry(path, description);
  if (!backed) return tl::unexpected(RemovalFailure{std::move(backed.error()), path.string(), {}});
  if (::unlink(path.c_str()) != 0) return tl::unexpected(RemovalFailure{std::nullopt, {}, os_error_text(errno)});
  op.report_watched(path, lsp::kFileDeleted);
  return std::move(*backed);
}

tl::expected<std::vector<std::string>, RemovalFailure> remove_tree(Operation& op, const fs::path& dir,
                                                                   const std::vector<std::string>& files,
                                                                   std::string_view description) {
  std::vector<std::string> backup_ids;
  for (const auto& file : files) {
    auto backed = op.back_up_entry(file, description);
    if (!backed) return tl::unexpected(RemovalFailure{std::move(backed.error()), file, {}});
    // A file gone since the scan adds no id, so the ids may be fewer than the files and can't be
    // paired by index.
    if (*backed) backup_ids.push_back(std::move(**backed));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Part of the tree may be gone by now; the backups stay filed under the operation.
  if (ec) return tl::unexpected(RemovalFailure{std::nullopt, {}, os_error_text(ec)});
  for (const auto& file : files) op.report_watched(file, lsp::kFileDeleted);
  return backup_ids;
}

}  // namespace qor::write_pipeline
