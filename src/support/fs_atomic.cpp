/*
 * Reads and writes whole files through raw descriptors and returns failures as error codes.
 * `write_file` serves both new files and `replace_file`, which fills a temporary file and renames
 * it over the target. `StreamedReplacement` spreads that sequence over an `open` and a later
 * `commit`, and removes the temporary file if no commit succeeds. When syncing is asked for, the
 * data is flushed before the rename, so the target's name does not come to stand for unflushed
 * content. `read_file` goes through `open_regular_file_at`, which refuses other file types, and
 * then `read_to_end`.
 */
#include "support/fs_atomic.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/text.h"

namespace qor::fs_atomic {
namespace {

// Call it before any other system call, which could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

tl::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if the first of 10 bytes takes 4, the next round
    // asks for 6 from offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Writes everything, flushes when asked and closes; the descriptor is closed in every case.
tl::expected<void, std::error_code> write_all_and_close(int fd, std::string_view bytes, bool sync) {
  if (auto done = sync ? write_all_and_sync(fd, bytes) : write_all(fd, bytes); !done) {
    ::close(fd);
    return done;
  }
  // Some filesystems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                               const WriteOptions& options) {
  // O_EXCL makes the open fail if the path exists; O_TRUNC empties an existing file instead.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  return write_all_and_close(fd, bytes, options.sync);
}

}  // namespace

tl::expected<void, std::error_code> write_all_and_sync(int fd, std::string_view bytes) {
  if (auto done = write_all(fd, bytes); !done) return done;
  if (::fsync(fd) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode) {
  return write_file(path, bytes, {.mode = mode, .exclusive = true});
}

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   WriteOptions options) {
  // Set whatever the caller passed, so an existing file is never overwritten here.
  options.exclusive = true;
  return write_file(path, bytes, options);
}

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::filesystem::path& tmp, WriteOptions options) {
  // The target is untouched until the rename, so a failure here leaves its old content in place.
  if (auto written = write_file(tmp, bytes, options); !written) {
    // With O_EXCL an existing file is somebody else's: leave it alone.
    if (!(options.exclusive && written.error() == std::errc::file_exists)) ::unlink(tmp.c_str());
    return written;
  }
  // The rename replaces the target in one step, but only within one filesystem; across two it
  // fails.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return tl::unexpected(ec);
  }
  // The rename changes the directory, which needs a flush of its own to outlast a crash.
  if (options.sync && options.sync_dir) sync_parent_dir(target);
  return {};
}

tl::expected<StreamedReplacement, std::error_code> StreamedReplacement::open(const std::filesystem::path& tmp,
                                                                            WriteOptions options) {
  // With O_NOFOLLOW the open fails if the last component of `tmp` is a symbolic link, rather than
  // writing through it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(tmp.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  return StreamedReplacement(tmp, fd, options);
}

// The source is left with no descriptor and nothing pending, so its destructor neither closes nor
// unlinks what this object now owns.
StreamedReplacement::StreamedReplacement(StreamedReplacement&& other) noexcept
    : tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      options_(other.options_),
      pending_(std::exchange(other.pending_, false)) {}

StreamedReplacement::~StreamedReplacement() { discard(); }

// Each exchange clears its state before acting, so repeated calls close and unlink at most once;
// after a successful commit nothing is left to do.
void StreamedReplacement::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (std::exchange(pending_, false)) ::unlink(tmp_.c_str());
}

// Call it once: it gives up the descriptor whether or not it succeeds. A failed flush is reported
// ahead of a failed close, and its error is saved before close can overwrite errno.
tl::expected<void, StreamedReplacement::Failure> StreamedReplacement::commit(const std::filesystem::path& target) {
  const bool flushed = !options_.sync || ::fsync(fd_) == 0;
  const std::error_code flush_error = flushed ? std::error_code() : last_error();
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!flushed || !closed) {
    const std::error_code code = flushed ? last_error() : flush_error;
    discard();
    return tl::unexpected(Failure{Step::Flush, code});
  }
  if (::rename(tmp_.c_str(), target.c_str()) != 0) {
    const std::error_code code = last_error();
    discard();
    return tl::unexpected(Failure{Step::Rename, code});
  }
  // The temporary name is gone now; clearing the flag keeps the destructor from unlinking a later
  // file of that name.
  pending_ = false;
  if (options_.sync && options_.sync_dir) sync_parent_dir(target);
  return {};
}

tl::expected<void, std::error_code> sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  // fdatasync leaves out metadata, such as timestamps, that is not needed to read the data back.
  const bool synced = ::fdatasync(fd) == 0;
  const std::error_code err = synced ? std::error_code() : last_error();
  ::close(fd);
  if (!synced) return tl::unexpected(err);
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void close_in_background(std::vector<FileHandle> files) {
  if (files.empty()) return;
  try {
    // The closure owns the handles, and clearing the vector closes them on the new thread. Nothing
    // waits for it.
    std::thread([files = std::move(files)]() mutable { files.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the files were closed here, when the thread's closure went.
  }
}

void sync_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) sync_dir(parent);
}

std::string file_name_lossy(const std::filesystem::path& path, std::string_view fallback) {
  // A path ending in a slash, such as `dir/`, has no file name and gives the fallback.
  if (!path.has_filename()) return std::string(fallback);
  return text::to_utf8_lossy(path.filename().native());
}

bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  // Most calls find the directory in place already: one stat rather than a mkdir per component.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For `/a/b` this tries `/`, `/a` and `/a/b`. EEXIST covers components already there or just
    // made by another process; these keep their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the result is checked once
  // more.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

class FsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qor.fs"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_file_error() {
  static const FsCategory category;
  // The value must not be 0, which an error_code treats as no error. Categories compare by
  // address, so the one static instance keeps these codes equal to each other.
  return {1, category};
}

tl::expected<OpenFile, std::error_code> open_regular_file(const std::filesystem::path& path, NonBlocking after_open) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), after_open);
}

tl::expected<OpenFile, std::error_code> open_regular_file_at(int dir_fd, const char* path, NonBlocking after_open) {
  int raw;
  do {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    raw = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::unexpected(last_error());
  // The handle owns the descriptor from here, so each early return below closes it. The type is
  // checked on the open descriptor, so it is that of the file later read.
  OpenFile file{FileHandle(raw), {}};
  if (::fstat(raw, &file.status) != 0) return tl::unexpected(last_error());
  if (S_ISDIR(file.status.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(file.status.st_mode)) return tl::unexpected(not_regular_file_error());
  if (after_open == NonBlocking::Keep) return file;
  // Regular files never block; clearing the flag keeps later reads plain for every caller.
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(last_error());
  return file;
}

tl::expected<std::string, std::error_code> read_to_end(int fd, std::size_t size_hint) {
  // One byte more than the hint, so a file of exactly that size ends with the first short read.
  std::string out(size_hint + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // Room must be made before reading, since a read of zero bytes returns 0 and would pass for
    // the end. A hint of 0 starts at 1 byte and grows to 2, 4, 8.
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return read_file_at(AT_FDCWD, path.c_str());
}

tl::expected<std::string, std::error_code> read_file_at(int dir_fd, const char* path) {
  // Read to its end here and closed: the flag may stay.
  auto file = open_regular_file_at(dir_fd, path, NonBlocking::Keep);
  if (!file) return tl::unexpected(file.error());
  return read_to_end(file->fd.get(), static_cast<std::size_t>(file->status.st_size));
}

}  // namespace qor::fs_atomic
