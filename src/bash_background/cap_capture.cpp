#include "bash_background/cap_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "bash_background/persistence.h"
#include "support/fs_atomic.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerOpen = "\n...<truncated ";
constexpr std::string_view kMarkerClose = " bytes>...";
// A block size that is no power of two, or absurd, is not one collapsing can use.
constexpr std::size_t kDefaultBlock = 4096;

// Without a kernel copy between these files (another file system on an old kernel, a file
// system that refuses), the bytes go through this much memory at a time.
constexpr std::size_t kCopyBuffer = 1 << 20;

bool copy_with_buffer(int in, int out, off_t from, std::uint64_t length) {
  std::vector<char> buffer(std::min<std::uint64_t>(length, kCopyBuffer));
  while (length > 0) {
    const ssize_t n = ::pread(in, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!fs_atomic::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    from += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// `length` bytes of `in` from `from` to the end of what was written to `out` so far.
bool copy_range(int in, int out, off_t from, std::uint64_t length) {
  while (length > 0) {
    const ssize_t n = ::copy_file_range(in, &from, out, nullptr, length, 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;  // the file ended early
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
      return copy_with_buffer(in, out, from, length);
    return false;
  }
  return true;
}

bool pwrite_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

std::size_t block_of(const struct stat& st) {
  const auto b = static_cast<std::uint64_t>(st.st_blksize);
  if (b < 512 || b > (1u << 20) || (b & (b - 1)) != 0) return kDefaultBlock;
  return static_cast<std::size_t>(b);
}

// The head kept ends where the marker block begins: on a block boundary.
std::uint64_t aligned_head(std::uint64_t head, std::size_t block) { return (head + block - 1) / block * block; }

// A copy of the file made of its head, the marker and what follows `cut_end`, renamed over it.
bool copy_around(int fd, const fs::path& path, std::uint64_t head, std::string_view marker, std::uint64_t cut_end,
                 std::uint64_t size) {
  // Not flushed: a capture is a log of output, not state that anything is rebuilt from.
  auto out = fs_atomic::StreamedReplacement::open(cap_staging_path(path), {.mode = kTaskFileMode, .sync = false});
  if (!out) return false;
  // A failed copy or rename drops the staging file with `out`.
  if (!copy_range(fd, out->fd(), 0, head) || !fs_atomic::write_all(out->fd(), marker) ||
      !copy_range(fd, out->fd(), static_cast<off_t>(cut_end), size - cut_end))
    return false;
  return out->commit(path).has_value();
}

}  // namespace

std::string cut_marker_block(std::uint64_t cut, std::size_t block) {
  std::string line = fmt::format("{}{}{}", kMarkerOpen, cut, kMarkerClose);
  if (line.size() + 1 < block) line.append(block - line.size() - 1, ' ');
  line += '\n';
  return line;
}

std::optional<std::uint64_t> cut_marker_count(std::string_view block) {
  if (!block.starts_with(kMarkerOpen) || !block.ends_with('\n')) return std::nullopt;
  block.remove_prefix(kMarkerOpen.size());
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(block.data(), block.data() + block.size(), count);
  if (ec != std::errc() || end == block.data()) return std::nullopt;
  std::string_view rest(end, static_cast<std::size_t>(block.data() + block.size() - end));
  if (!rest.starts_with(kMarkerClose)) return std::nullopt;
  rest.remove_prefix(kMarkerClose.size());
  rest.remove_suffix(1);
  if (rest.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
  return count;
}

fs::path cap_staging_path(const fs::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty()) ext = ".out";
  return fs::path(path).replace_extension(ext + ".tmp");
}

std::optional<CaptureCut> bound_capture_file(const fs::path& path, const CaptureBound& bound) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::size_t block = block_of(st);
  const std::uint64_t head = aligned_head(bound.head, block);
  const std::uint64_t body = head + block;
  if (static_cast<std::uint64_t>(st.st_size) <= body + bound.tail + bound.slack) return std::nullopt;
  fs_atomic::FileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= body + bound.tail) return std::nullopt;
  const std::uint64_t cut_end = (size - bound.tail) / block * block;
  if (cut_end <= body) return std::nullopt;

  // What an earlier cut left: its count, and the holes it may have made after the marker.
  std::string current(block, '\0');
  const ssize_t got = ::pread(fd.get(), current.data(), block, static_cast<off_t>(head));
  const std::optional<std::uint64_t> prior =
      got == static_cast<ssize_t>(block) ? cut_marker_count(current) : std::nullopt;
  std::uint64_t count_from = head;  // the marker takes the place of a block of output the first time
  if (prior) {
    const off_t data = ::lseek(fd.get(), static_cast<off_t>(body), SEEK_DATA);
    count_from = data < 0 ? cut_end : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(data), body, cut_end);
    // A file cut while written keeps its size: the output it holds begins at the first data after
    // the marker, and the slack counts from there.
    if (size - count_from <= bound.tail + bound.slack) return std::nullopt;
  }
  const std::string marker = cut_marker_block(prior.value_or(0) + (cut_end - count_from), block);
  const auto cut_from = static_cast<off_t>(body);
  const auto cut_length = static_cast<off_t>(cut_end - body);

  if (bound.writer == CaptureBound::Writer::Live) {
    // The range is given back, its offsets stay (see the header for why it is not collapsed).
    if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, cut_from, cut_length) != 0)
      return std::nullopt;
    (void)pwrite_all(fd.get(), marker, static_cast<off_t>(head));
    return CaptureCut{head, body, 0, cut_end};
  }
  if (::fallocate(fd.get(), FALLOC_FL_COLLAPSE_RANGE, cut_from, cut_length) == 0) {
    (void)pwrite_all(fd.get(), marker, static_cast<off_t>(head));
    return CaptureCut{head, body, cut_end - body, body};
  }
  if (!copy_around(fd.get(), path, head, marker, cut_end, size)) return std::nullopt;
  return CaptureCut{head, body, cut_end - body, body};
}

void cap_capture_files(const CaptureFiles& source) {
  if (const auto* pty = std::get_if<PtyCaptureFile>(&source)) {
    (void)bound_capture_file(pty->path, {});
    return;
  }
  const auto& pipes = std::get<PipeCaptureFiles>(source);
  (void)bound_capture_file(pipes.stdout, {});
  (void)bound_capture_file(pipes.stderr, {});
}

}  // namespace qor::bash_background
