// Atomic replacement of files of our own formats: the new content goes to a temporary sibling,
// is flushed to disk, is renamed over the target in one step, and the directory is flushed, so a
// reader (in this or another process) sees either the old or the new complete file, and a crash
// leaves at worst a stray temporary file, never a torn target.
//
// Callers name their temporary files themselves (each on-disk format has its own naming); the
// helpers here only do the writing. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
};

// Writes `bytes` to `tmp`, flushes it, renames it over `target` and flushes the directory (both
// flushes only with `options.sync`).
// Every failure removes the temporary file and is returned; the target is then untouched.
// The directory must exist.
tl::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::filesystem::path& tmp, WriteOptions options = {});

// Creates `path` with exclusive creation, writes all of `bytes` and flushes it to disk.
// The file is left in place (also on failure) for the caller to link, rename or remove.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode);
// The same with options (creation is always exclusive); unflushed with `sync` off.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   WriteOptions options);

// Writes all of `bytes` to an open descriptor and flushes it to disk; the descriptor stays open.
tl::expected<void, std::error_code> write_all_and_sync(int fd, std::string_view bytes);

// Flushes a directory's entries to disk; every failure is ignored (some file systems refuse).
void sync_dir(const std::filesystem::path& dir);

// The whole content of a file, read in one go. The counterpart of the writers above, so every
// module reads its own files one way.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents. Directories created here are private to the user (0700):
// the storage tree holds copies of the user's files and their secrets.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
// Flushes the directory that contains `path`; nothing happens when it has no parent.
void sync_parent_dir(const std::filesystem::path& path);

// The file name of `path` as text, invalid UTF-8 replaced by U+FFFD; `fallback` when it has none.
std::string file_name_lossy(const std::filesystem::path& path, std::string_view fallback);

}  // namespace qor::fs_atomic
