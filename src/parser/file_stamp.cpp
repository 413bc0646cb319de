#include "parser/file_stamp.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qor::parser {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

tl::expected<FileMeta, std::string> meta_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return tl::unexpected(std::string("invalid modification time"));
  }
  return FileMeta{Mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                  static_cast<std::uint64_t>(st.st_size)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ContentHash content_hash_of(std::string_view bytes) {
  ContentHash out{};
  if (bytes.size() > kContentHashLimit) return out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

tl::expected<FileMeta, std::string> stat_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(os_error_text(errno));
  return meta_of(st);
}

std::optional<FileStamp> current_stamp(const std::filesystem::path& path, std::uint64_t cached_size,
                                       Mtime fallback_mtime) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto meta = meta_of(st);
  FileMeta now = meta ? *meta : FileMeta{fallback_mtime, static_cast<std::uint64_t>(st.st_size)};
  if (now.size != cached_size || now.size > kContentHashLimit) return unhashed_stamp(now);
  auto source = read_source_file(path);
  if (!source) return std::nullopt;
  return source->stamp;
}

tl::expected<SourceFile, std::string> read_source_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_error_text(errno));
  auto meta = meta_of(st);
  if (!meta) return tl::unexpected(meta.error());

  SourceFile out;
  // The size is a hint only: a file that grows while it is read is read to its end.
  std::size_t capacity = static_cast<std::size_t>(meta->size) + 1;
  out.bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
    ssize_t n = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.bytes.resize(used);
  out.stamp = FileStamp{meta->mtime, used, content_hash_of(out.bytes)};
  return out;
}

bool stamp_is_current(const FileStamp& cached, const FileStamp& current) {
  if (cached.size != current.size) return false;
  if (cached.size > kContentHashLimit) return cached.mtime == current.mtime;
  return cached.content_hash == current.content_hash;
}

}  // namespace qor::parser
