#include "parser/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/blake3.h"
#include "support/fs_atomic.h"

namespace qor::parser {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace

tl::expected<FileMeta, std::string> meta_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return tl::unexpected(std::string("invalid modification time"));
  }
  return FileMeta{Mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                  static_cast<std::uint64_t>(st.st_size)};
}

ContentHash content_hash_of(std::string_view bytes) {
  if (bytes.size() > kContentHashLimit) return ContentHash{};
  return hash::Blake3().update(bytes).digest();
}

namespace {

// BLAKE3 picks its SIMD code on its first hash and records the choice in a plain global: two
// threads hashing for the first time at once race on it. One hash during static initialisation,
// while the process has a single thread, settles the choice before any thread can start.
[[maybe_unused]] const ContentHash g_blake3_dispatch_settled = content_hash_of({});

}  // namespace

tl::expected<FileMeta, std::string> stat_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(os_error_text(errno));
  return meta_of(st);
}

tl::expected<FileMeta, std::string> lstat_file(const std::filesystem::path& path, bool& is_link) {
  struct stat st;
  is_link = false;
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) {
    is_link = true;
    return tl::unexpected(std::string("symbolic link"));
  }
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
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return tl::unexpected(file.error().message());
  auto meta = meta_of(file->status);
  if (!meta) return tl::unexpected(meta.error());
  // The size is a hint only: a file that grows while it is read is read to its end.
  auto bytes = fs_atomic::read_to_end(file->fd.get(), static_cast<std::size_t>(meta->size));
  if (!bytes) return tl::unexpected(bytes.error().message());
  SourceFile out;
  out.bytes = std::move(*bytes);
  out.stamp = FileStamp{meta->mtime, out.bytes.size(), content_hash_of(out.bytes)};
  return out;
}

bool stamp_is_current(const FileStamp& cached, const FileStamp& current) {
  if (cached.size != current.size) return false;
  if (cached.size > kContentHashLimit) return cached.mtime == current.mtime;
  return cached.content_hash == current.content_hash;
}

}  // namespace qor::parser
