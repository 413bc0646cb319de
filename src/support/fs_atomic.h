// Atomic replacement of files of our own formats: the new content goes to a temporary sibling,
// is flushed to disk, is renamed over the target in one step, and the directory is flushed, so a
// reader (in this or another process) sees either the old or the new complete file, and a crash
// leaves at worst a stray temporary file, never a torn target.
//
// Callers name their temporary files themselves (each on-disk format has its own naming); the
// helpers here only do the writing. Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qor::fs_atomic {

struct WriteOptions {
  // Permission bits of the temporary file (and so of the target), before the process umask.
  mode_t mode = 0666;
  // Create the temporary file with O_EXCL: an existing file of that name is an error rather than
  // being truncated. For names that are unique per call.
  bool exclusive = false;
  // Flush the file (and, after a rename, its directory) to disk. Off only where surviving a crash
  // of the process is enough: the data then still reaches disk, only later.
  bool sync = true;
  // With `sync`, also flush the directory after the rename. Off for records whose rename may be
  // lost in a crash (a reader then finds the previous complete version, never a torn one) and
  // that are rewritten often enough for a second flush per write to show.
  bool sync_dir = true;
};

// Writes `bytes` to `tmp`, flushes it, renames it over `target` and flushes the directory (both
// flushes only with `options.sync`, the directory's only with `options.sync_dir` too).
// Every failure removes the temporary file and is returned; the target is then untouched.
// The directory must exist.
tl::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::filesystem::path& tmp, WriteOptions options = {});

// replace_file for content that is written as it comes (a download, a copy between files) rather
// than held whole: `open` creates the temporary file (never through a symbolic link); the caller
// writes to `fd()`; `commit` flushes it (with `sync`), closes it, renames it over the target and
// flushes the directory (with `sync` and `sync_dir`). The target may be chosen only once the
// content is written. A replacement dropped before its commit, or whose commit fails, removes its
// temporary file; a failed `open` leaves whatever was there. One thread at a time; move-only.
class StreamedReplacement {
 public:
  // The step a commit failed at: flushing or closing the temporary file, or renaming it.
  enum class Step { Flush, Rename };
  struct Failure {
    Step step;
    std::error_code code;
  };

  static tl::expected<StreamedReplacement, std::error_code> open(const std::filesystem::path& tmp,
                                                                 WriteOptions options = {});
  StreamedReplacement(StreamedReplacement&& other) noexcept;
  StreamedReplacement& operator=(StreamedReplacement&&) = delete;
  StreamedReplacement(const StreamedReplacement&) = delete;
  StreamedReplacement& operator=(const StreamedReplacement&) = delete;
  ~StreamedReplacement();

  int fd() const { return fd_; }
  tl::expected<void, Failure> commit(const std::filesystem::path& target);

 private:
  StreamedReplacement(std::filesystem::path tmp, int fd, WriteOptions options)
      : tmp_(std::move(tmp)), fd_(fd), options_(options) {}
  void discard();

  std::filesystem::path tmp_;
  int fd_ = -1;
  WriteOptions options_;
  bool pending_ = true;  // the temporary file is ours to remove
};

// Creates `path` with exclusive creation, writes all of `bytes` and flushes it to disk.
// The file is left in place (also on failure) for the caller to link, rename or remove.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode);
// The same with options (creation is always exclusive); unflushed with `sync` off.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   WriteOptions options);

// Writes all of `bytes` to an open descriptor, unflushed; the descriptor stays open.
tl::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
// Writes all of `bytes` to an open descriptor and flushes it to disk; the descriptor stays open.
tl::expected<void, std::error_code> write_all_and_sync(int fd, std::string_view bytes);

// Flushes a file's data, written earlier through another descriptor, to disk.
tl::expected<void, std::error_code> sync_file(const std::filesystem::path& path);

// Flushes a directory's entries to disk; every failure is ignored (some file systems refuse).
void sync_dir(const std::filesystem::path& dir);

// An open descriptor, closed when its owner goes. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Closes `files` on a thread of its own. A file replaced by a rename or unlinked gives its blocks
// back when its last descriptor closes, and on a disk that discards freed blocks at once that
// close waits on the device: a writer of many files holds the files it replaces open and hands
// them here once its renames are done, so that nobody waits on the discards.
void close_in_background(std::vector<FileHandle> files);

struct OpenFile {
  FileHandle fd;
  struct stat status;  // of the open descriptor
};

// The error `open_regular_file` gives for a FIFO, a device or a socket ("not a regular file");
// a directory gives is_a_directory.
std::error_code not_regular_file_error();

// Opens a file for reading, refusing everything but a regular file. Every reader of files that a
// project (or anyone but this process) may hold goes through here: a FIFO would block open() and
// read() for ever and a device such as /dev/zero never ends, stalling the one thread that answers
// requests. The open itself cannot block (O_NONBLOCK, cleared again after the check) and the type
// is taken from the open descriptor, so a path swapped after some earlier check is still judged
// by what was opened. Symbolic links are followed.
//
// KeepNonBlocking leaves the flag set, saving two system calls per file for a reader that only
// reads the descriptor to its end itself (reads of a regular file never block either way).
enum class NonBlocking { Clear, Keep };
tl::expected<OpenFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                          NonBlocking after_open = NonBlocking::Clear);
// The same for `path` taken relative to the directory open as `dir_fd` (AT_FDCWD: the working
// directory): a reader of many files under one directory spares the kernel walking its prefix.
tl::expected<OpenFile, std::error_code> open_regular_file_at(int dir_fd, const char* path,
                                                             NonBlocking after_open = NonBlocking::Clear);

// Everything from the descriptor's position to its end. `size_hint` only sizes the first buffer.
tl::expected<std::string, std::error_code> read_to_end(int fd, std::size_t size_hint = 0);

// The whole content of a regular file, read in one go (through `open_regular_file`). The
// counterpart of the writers above, so every module reads its own files one way.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The same for `path` taken relative to the directory open as `dir_fd`.
tl::expected<std::string, std::error_code> read_file_at(int dir_fd, const char* path);

// Creates `dir` and its missing parents. Directories created here are private to the user (0700):
// the storage tree holds copies of the user's files and their secrets.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
// Flushes the directory that contains `path`; nothing happens when it has no parent.
void sync_parent_dir(const std::filesystem::path& path);

// The file name of `path` as text, invalid UTF-8 replaced by U+FFFD; `fallback` when it has none.
std::string file_name_lossy(const std::filesystem::path& path, std::string_view fallback);

}  // namespace qor::fs_atomic
