#include "bash_background/cap_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bash_background/persistence.h"
#include "support/fs_atomic.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// Without a kernel copy between these files (another file system on an old kernel, a file
// system that refuses), the bytes go through this much memory at a time.
constexpr std::size_t kCopyBuffer = 1 << 20;

bool copy_with_buffer(int in, int out, off_t from, std::uint64_t length) {
  std::vector<char> buffer(std::min<std::uint64_t>(length, kCopyBuffer));
  while (length > 0) {
    const ssize_t n = ::pread(in, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    from += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// `length` bytes of `in` from `from` to the start of the empty file `out`.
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

}  // namespace

fs::path cap_staging_path(const fs::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty()) ext = ".out";
  return fs::path(path).replace_extension(ext + ".tmp");
}

void cap_capture_file(const fs::path& path, std::uint64_t keep) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= keep) return;
  auto in = fs_atomic::open_regular_file(path);
  if (!in) return;
  const auto now_size = static_cast<std::uint64_t>(in->status.st_size);
  if (now_size <= keep) return;
  // Not flushed: a capture is a log of output, not state that anything is rebuilt from.
  auto out = fs_atomic::StreamedReplacement::open(cap_staging_path(path), {.mode = kTaskFileMode, .sync = false});
  if (!out) return;
  // A failed copy or rename drops the staging file with `out`.
  if (copy_range(in->fd.get(), out->fd(), static_cast<off_t>(now_size - keep), keep)) (void)out->commit(path);
}

void cap_capture_files(const CaptureFiles& source) {
  if (const auto* pty = std::get_if<PtyCaptureFile>(&source)) {
    cap_capture_file(pty->path);
    return;
  }
  const auto& pipes = std::get<PipeCaptureFiles>(source);
  cap_capture_file(pipes.stdout);
  cap_capture_file(pipes.stderr);
}

}  // namespace qor::bash_background
