// One path as the undo and checkpoint code sees it before touching it: what is there, looked at
// without following a final symbolic link, with the bytes or link target needed to put it back.
// Also the one in-place writer both use to put a regular file's bytes back.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "backup/stored.h"

namespace qor::backup {

struct Node {
  enum class Kind {
    Missing,  // nothing at the path
    Regular,  // a regular file: `content` and `mode`
    Symlink,  // a symbolic link: `target` and `mode`
    Other,    // a directory, a socket, a device...
  };
  Kind kind = Kind::Missing;
  std::uint32_t mode = 0;  // st_mode from lstat, file-type bits included
  std::string content;
  std::filesystem::path target;
};

// lstat, then the file's bytes or the link's target. Only a missing path (ENOENT) is `Missing`;
// every other failure is returned.
tl::expected<Node, StoredError> read_node(const std::filesystem::path& path);

// The target of a symbolic link, without a size limit.
tl::expected<std::filesystem::path, StoredError> read_link_target(const std::filesystem::path& path);

// Opens `path` for writing (creating or truncating it, never following a final link) and writes all
// of `bytes`. The inode stays the same, so hard links, ownership and other openers keep seeing the
// file; the parent must exist.
tl::expected<void, StoredError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The error for a system error number, with the text callers log and answer.
StoredError os_failure(int err);
StoredError os_failure(std::error_code ec);

}  // namespace qor::backup
