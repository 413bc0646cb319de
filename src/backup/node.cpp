/*
 * Captures what stands at a path as a Node and writes bytes back to one, reporting failures as an
 * error code with its text. read_node takes the type from lstat, so a link is recorded with its
 * target instead of being followed.
 */
#include "backup/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/files.h"
#include "support/fs_atomic.h"

namespace qor::backup {
namespace fs = std::filesystem;

StoredError os_failure(std::error_code ec) { return {ec, files::os_error_text(ec)}; }
StoredError os_failure(int err) { return os_failure(std::error_code(err, std::generic_category())); }

tl::expected<fs::path, StoredError> read_link_target(const fs::path& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return tl::unexpected(os_failure(errno));
    // readlink cuts a long target without an error, so a full buffer may be incomplete: 255 bytes
    // are accepted, 256 lead to another try with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

tl::expected<Node, StoredError> read_node(const fs::path& path) {
  Node node;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is a result, the default Node, not an error.
    if (errno == ENOENT) return node;
    return tl::unexpected(os_failure(errno));
  }
  node.mode = static_cast<std::uint32_t>(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    auto bytes = fs_atomic::read_file(path);
    if (!bytes) return tl::unexpected(os_failure(bytes.error()));
    node.kind = Node::Kind::Regular;
    node.content = std::move(*bytes);
  } else if (S_ISLNK(st.st_mode)) {
    auto target = read_link_target(path);
    if (!target) return tl::unexpected(std::move(target.error()));
    node.kind = Node::Kind::Symlink;
    node.target = std::move(*target);
  } else {
    node.kind = Node::Kind::Other;
  }
  return node;
}

tl::expected<void, StoredError> write_file_in_place(const fs::path& path, std::string_view bytes) {
  // Truncating keeps an existing file's inode and mode; 0666, less the umask, applies only to a
  // new one. A link as last component is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return tl::unexpected(os_failure(errno));
  fs_atomic::FileHandle handle(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_failure(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qor::backup
