// Deleting files on the write road, so that undo brings them back: every regular file is backed
// up under the request's operation before it goes, and servers that watch project files hear of
// each deletion. Whatever such a backup cannot restore faithfully is found before anything is
// touched: symbolic links (a link is never followed, so its target is never deleted), hard-linked
// files, sockets, FIFOs, device nodes, and trees holding any of these or an empty directory.
//
// Main thread, like the road.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"
#include "write_pipeline/road.h"

namespace qor::write_pipeline {

// What stands at a path, not following a final link.
enum class EntryKind { Missing, Symlink, Directory, Regular, HardLinked, Other };
// The kind, or the operating system's error text when it could not be told (anything but "not
// there").
tl::expected<EntryKind, std::string> inspect_entry(const std::filesystem::path& path);

// Everything below a directory, links never followed, hidden names and ignored files included.
struct TreeScan {
  std::vector<std::string> offending;  // what a restore could not bring back, empty directories included
  std::vector<std::string> files;      // the regular files, in walk order
  std::optional<std::string> failure;  // the first listing or inspection failure
};
TreeScan scan_tree(const std::filesystem::path& dir);

// Why a deletion stopped: a backup it could not take (before anything was deleted), or the
// removal itself.
struct RemovalFailure {
  std::optional<error::QorError> backup;  // the store's error
  std::string backed_up;                  // with it: the file whose backup failed
  std::string os_text;                    // otherwise: why the removal failed
};

// Backs up the regular file at `path`, deletes it and reports the deletion. The backup's id, when
// one was taken.
tl::expected<std::optional<std::string>, RemovalFailure> remove_file(Operation& op, const std::filesystem::path& path,
                                                                     std::string_view description);
// Backs up every file of the scan of `dir`, deletes the tree and reports each file deleted. The
// backup ids, in the files' order.
tl::expected<std::vector<std::string>, RemovalFailure> remove_tree(Operation& op, const std::filesystem::path& dir,
                                                                   const std::vector<std::string>& files,
                                                                   std::string_view description);

}  // namespace qor::write_pipeline
