/*
 * Turns capture files into strings by byte range. The range reads open the file, read with pread
 * at an explicit offset until the range is full or the file ends, and pass failures on as error
 * codes. The views built on them, read_capture_head_tail and read_small_capture, first ask stat
 * for the sizes, choose their ranges from those and turn a failed read into an empty string, so
 * they report no errors. For a pipe capture, stdout and stderr are addressed as one stream whose
 * offsets are mapped back onto the two files.
 */
#include "bash_background/output/readers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bash_background/output/cuts.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Up to `length` bytes at `offset` of an open file; short only at its end.
tl::expected<std::string, std::error_code> pread_up_to(int fd, std::uint64_t offset, std::uint64_t length) {
  // The whole length is allocated before a byte is read, so the caller has to bound `length`.
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // An interrupted read took nothing, so the same range is asked for again.
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that were never overwritten because the file ended early.
  out.resize(got);
  return out;
}

// The stream's bytes, or nothing when they cannot be read (a capture that cannot be read counts
// as empty).
std::string or_empty(tl::expected<std::string, std::error_code> read) { return read ? std::move(*read) : std::string(); }

}  // namespace

std::optional<std::uint64_t> capture_file_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<TailRead, std::error_code> read_tail(const fs::path& path, std::uint64_t limit) {
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  const auto size = static_cast<std::uint64_t>(file->status.st_size);
  // Taking off the smaller of the two keeps the unsigned subtraction from wrapping: 200,000 bytes
  // with a limit of 131,072 start at 68,928, and 500 bytes start at 0.
  const std::uint64_t start = size - std::min(size, limit);
  // Up to the size seen at the open: output written meanwhile is for the next read.
  auto bytes = pread_up_to(file->fd.get(), start, size - start);
  if (!bytes) return tl::unexpected(bytes.error());
  return TailRead{std::move(*bytes), limit < size};
}

tl::expected<std::string, std::error_code> read_file_tail(const fs::path& path) {
  auto tail = read_tail(path, kFileTailBytes);
  if (!tail) return tl::unexpected(tail.error());
  return std::move(tail->bytes);
}

tl::expected<std::string, std::error_code> read_file_range(const fs::path& path, std::uint64_t offset,
                                                           std::uint64_t length) {
  if (length == 0) return std::string();
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return tl::unexpected(file.error());
  return pread_up_to(file->fd.get(), offset, length);
}

tl::expected<std::string, std::error_code> read_streams_range(const fs::path& stdout_path, std::uint64_t stdout_size,
                                                              const fs::path& stderr_path, std::uint64_t stderr_size,
                                                              std::uint64_t offset, std::uint64_t length,
                                                              bool line_feed_between) {
  (void)stderr_size;  // the stderr part simply ends where the file does
  // With 10 bytes of stdout, 5 of stderr and the line feed between, the line feed is byte 10 and
  // stderr starts at 11. Offset 8 and length 5 give end 13: two bytes of stdout, the line feed,
  // then 13 - 11 = 2 bytes from the start of stderr.
  const std::uint64_t end = offset + length;
  std::string out;
  if (offset < stdout_size) {
    auto part = read_file_range(stdout_path, offset, std::min(end, stdout_size) - offset);
    if (!part) return part;
    out = std::move(*part);
  }
  const std::uint64_t stderr_start = stdout_size + (line_feed_between ? 1 : 0);
  if (line_feed_between && offset <= stdout_size && end > stdout_size) out += '\n';
  if (end > stderr_start) {
    const std::uint64_t from = offset > stderr_start ? offset - stderr_start : 0;
    auto part = read_file_range(stderr_path, from, end - std::max(offset, stderr_start));
    if (!part) return part;
    out += *part;
  }
  return out;
}

HeadTailText read_capture_head_tail(const CaptureFiles& source, std::uint64_t limit, std::uint64_t head,
                                    std::uint64_t tail) {
  const std::uint64_t h = std::min(limit, head);
  // The tail gets only what the head leaves, so h + t never exceeds the limit and the two ranges
  // of a longer capture cannot overlap. A limit of 51,200 with head 20,480 and tail 30,720 is used
  // up exactly.
  const std::uint64_t t = std::min(limit - h, tail);
  if (const auto* pty = std::get_if<PtyCaptureFile>(&source)) {
    const auto size = capture_file_size(pty->path);
    if (!size) return {};
    if (*size > limit) {
      const std::uint64_t tail_from = *size > t ? *size - t : 0;
      return {join_head_tail(or_empty(read_file_range(pty->path, 0, h)),
                             or_empty(read_file_range(pty->path, tail_from, t)), *size - (h + t)),
              *size, true, std::nullopt};
    }
    return {text::to_utf8_lossy(or_empty(read_file_range(pty->path, 0, *size))), *size, false, std::nullopt};
  }
  const auto& pipes = std::get<PipeCaptureFiles>(source);
  const std::uint64_t out_size = capture_file_size(pipes.stdout).value_or(0);
  const std::uint64_t err_size = capture_file_size(pipes.stderr).value_or(0);
  const std::uint64_t total = out_size + err_size;
  // The first line of stderr must not run on from an unfinished last line of stdout.
  const bool line_feed_between =
      out_size != 0 && err_size != 0 && or_empty(read_file_range(pipes.stdout, out_size - 1, 1)) != "\n";
  // The added line feed counts against the limit: 51,200 captured bytes that need one make 51,201
  // and are cut at a limit of 51,200, although `total` still reports 51,200.
  const std::uint64_t joined = total + (line_feed_between ? 1 : 0);
  if (joined > limit) {
    auto range = [&](std::uint64_t offset, std::uint64_t length) {
      return or_empty(
          read_streams_range(pipes.stdout, out_size, pipes.stderr, err_size, offset, length, line_feed_between));
    };
    return {join_head_tail(range(0, h), range(joined - t, t), joined - (h + t)), total, true, std::nullopt};
  }
  HeadTailText read{text::to_utf8_lossy(or_empty(read_file_range(pipes.stdout, 0, out_size))), total, false,
                    std::nullopt};
  if (err_size != 0) {
    // Measured on the converted text, since replacing invalid UTF-8 can make its length differ
    // from `out_size`, and before the line feed is added, which therefore lies after stdout's end.
    read.stdout_end = read.text.size();
    if (line_feed_between) read.text += '\n';
    read.text += text::to_utf8_lossy(or_empty(read_file_range(pipes.stderr, 0, err_size)));
  }
  return read;
}

SmallCapture read_small_capture(const CaptureFiles& source) {
  const fs::path& path = primary_capture_path(source);
  const auto size = capture_file_size(path);
  if (!size) return {};
  if (*size > kSmallCaptureMax) return {std::string(), *size, true};
  return {text::to_utf8_lossy(or_empty(read_file_range(path, 0, *size))), *size, false};
}

const fs::path& primary_capture_path(const CaptureFiles& source) {
  if (const auto* pty = std::get_if<PtyCaptureFile>(&source)) return pty->path;
  return std::get<PipeCaptureFiles>(source).stdout;
}

}  // namespace qor::bash_background::output
