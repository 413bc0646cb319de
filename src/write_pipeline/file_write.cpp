#include "write_pipeline/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backup/files.h"
#include "support/data_parallel.h"
#include "support/error.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes `bytes` over the open file from its start, cuts what is left behind them, and flushes.
tl::expected<void, std::error_code> overwrite(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return tl::unexpected(last_error());
  if (::fsync(fd) != 0) return tl::unexpected(last_error());
  return {};
}

// In place, keeping the inode: for files with other hard links, or when no sibling can be made.
// The old text is read first so that a write that fails half-way can be undone.
tl::expected<void, std::error_code> write_in_place(const fs::path& target, int write_fd, std::string_view bytes) {
  auto old = fs_atomic::read_file(target);
  auto written = overwrite(write_fd, bytes);
  if (written) return {};
  if (old) (void)overwrite(write_fd, *old);
  return written;
}

fs::path temp_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + target.filename().string() + ".qor-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".tmp";
  return target.parent_path() / name;
}

// How a temporary's bytes reach the disk: flushed before it is returned, or only started on
// their way, the caller flushing the descriptor later (see flush_temporaries).
enum class Flush { Now, Started };

struct Temporary {
  fs::path path;
  fs_atomic::FileHandle fd;  // open while the flush is only started
};

// A temporary sibling of `target` holding `bytes`, with the file's owner and permission bits when
// it exists (`existing`). Nothing when no sibling can stand in for the file (the caller then
// writes in place); an error when writing failed. Nothing is left behind then.
tl::expected<std::optional<Temporary>, std::error_code> make_temporary(const fs::path& target, std::string_view bytes,
                                                                       const struct stat* existing, Flush flush) {
  fs::path tmp = temp_sibling(target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
  if (fd < 0) {
    if (existing && (errno == EACCES || errno == EPERM || errno == EROFS)) return std::nullopt;
    return tl::unexpected(last_error());
  }
  fs_atomic::FileHandle handle(fd);
  // The file keeps its owner and permission bits; when the owner cannot be kept, the inode is.
  if (existing &&
      (((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0) ||
       ::fchmod(fd, existing->st_mode & 07777) != 0)) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  if (auto w = flush == Flush::Now ? fs_atomic::write_all_and_sync(fd, bytes) : fs_atomic::write_all(fd, bytes); !w) {
    ::unlink(tmp.c_str());
    return tl::unexpected(w.error());
  }
  if (flush == Flush::Now) return Temporary{std::move(tmp), {}};
  // Writeback of every file of a batch starts before the first fsync waits: the fsyncs then find
  // their data on its way and one journal commit serves many of them, instead of each fsync
  // issuing its own write. Only a hint; the fsync still decides.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return Temporary{std::move(tmp), std::move(handle)};
}

// Through a temporary sibling renamed over `target`. Nothing, when the sibling could not be made
// to stand in for the file (the caller then writes in place); an error when writing failed.
tl::expected<bool, std::error_code> write_by_rename(const fs::path& target, std::string_view bytes,
                                                    const struct stat* existing) {
  auto made = make_temporary(target, bytes, existing, Flush::Now);
  if (!made) return tl::unexpected(made.error());
  if (!*made) return false;
  const fs::path& tmp = (*made)->path;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::error_code err = last_error();
    ::unlink(tmp.c_str());
    return tl::unexpected(err);
  }
  fs_atomic::sync_parent_dir(target);
  return true;
}

// Files staged at once by a many-file write: enough flushes for the file system to commit
// together, and at most this many temporaries for a kill to leave behind.
constexpr std::size_t kFilesInFlight = 64;

// A many-file write's temporary for one file, written but not yet flushed nor renamed.
struct Staged {
  fs::path target;
  fs::path tmp;  // empty: the file takes write_user_file's road in its turn
  fs_atomic::FileHandle fd;  // the temporary, open until it is flushed
  fs_atomic::FileHandle replaced;  // the file the rename replaces (see close_in_background)
};

// The replaced files, held since staging, are closed behind the batch.
void close_replaced(std::vector<Staged>& staged) {
  std::vector<fs_atomic::FileHandle> held;
  for (Staged& s : staged) {
    if (s.replaced.get() >= 0) held.push_back(std::move(s.replaced));
  }
  fs_atomic::close_in_background(std::move(held));
}

// Writes the new bytes to a temporary sibling with the file's owner and permission bits. An
// empty `tmp` (and no error) leaves the file to write_user_file, which knows every other road.
tl::expected<Staged, std::error_code> stage(const FileText& file) {
  Staged out{write_destination(file.path), {}, {}, {}};
  struct stat lst;
  if (out.target == file.path && ::lstat(file.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return out;
  struct stat st;
  const bool exists = ::stat(out.target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return tl::unexpected(last_error());
  if (exists) {
    if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(fs_atomic::not_regular_file_error());
    if (st.st_nlink > 1) return out;
    // Opening for writing is the permission check, as for one file.
    out.replaced = fs_atomic::FileHandle(::open(out.target.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.replaced.get() < 0) return tl::unexpected(last_error());
  }
  auto made = make_temporary(out.target, file.bytes, exists ? &st : nullptr, Flush::Started);
  if (!made) return tl::unexpected(made.error());
  if (*made) {
    out.tmp = std::move((*made)->path);
    out.fd = std::move((*made)->fd);
  }
  return out;
}

void remove_temporaries(const std::vector<Staged>& staged, std::size_t from) {
  for (std::size_t i = from; i < staged.size(); ++i) {
    if (!staged[i].tmp.empty()) ::unlink(staged[i].tmp.c_str());
  }
}

// Flushes every temporary, whose writeback `stage` already started, several at once so that the
// file system can commit them together, and closes it; the first file whose flush failed, if any.
std::optional<WriteFilesFailure> flush_temporaries(std::vector<Staged>& staged) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{staged.size()};
  std::vector<std::error_code> errors(staged.size());
  data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i = next.fetch_add(1); i < staged.size() && failed.load() == staged.size();
         i = next.fetch_add(1)) {
      if (staged[i].tmp.empty()) continue;
      if (::fsync(staged[i].fd.get()) == 0) {
        staged[i].fd = fs_atomic::FileHandle();
        continue;
      }
      errors[i] = last_error();
      std::size_t none = staged.size();
      while (i < none && !failed.compare_exchange_weak(none, i)) {
      }
    }
  });
  if (failed.load() == staged.size()) return std::nullopt;
  return WriteFilesFailure{failed.load(), errors[failed.load()]};
}

// The temporaries of files [begin, end), written and flushed; nothing is left behind on a failure.
tl::expected<std::vector<Staged>, WriteFilesFailure> prepare_run(const std::vector<FileText>& files, std::size_t begin,
                                                                 std::size_t end) {
  // Each file's temporary is its own: they are written side by side.
  std::vector<std::optional<tl::expected<Staged, std::error_code>>> made(end - begin);
  data_parallel::for_each_index(end - begin, [&](std::size_t j) { made[j] = stage(files[begin + j]); });
  std::vector<Staged> staged;
  staged.reserve(end - begin);
  std::optional<WriteFilesFailure> refused;
  for (std::size_t j = 0; j < made.size(); ++j) {
    if (*made[j]) {
      staged.push_back(std::move(**made[j]));
    } else if (!refused) {
      refused = WriteFilesFailure{begin + j, made[j]->error()};
    }
  }
  if (refused) {
    remove_temporaries(staged, 0);
    return tl::unexpected(*refused);
  }
  if (auto failure = flush_temporaries(staged)) {
    remove_temporaries(staged, 0);
    failure->index += begin;
    return tl::unexpected(*failure);
  }
  return staged;
}

// The temporaries of files [0, end), prepared on a thread of their own while `meanwhile` runs on
// the caller's, which then waits for them. Without a thread to be had, one after the other.
tl::expected<std::vector<Staged>, WriteFilesFailure> prepare_beside(const std::vector<FileText>& files,
                                                                    std::size_t end,
                                                                    const std::function<void()>& meanwhile) {
  std::future<tl::expected<std::vector<Staged>, WriteFilesFailure>> first;
  try {
    first = std::async(std::launch::async, [&files, end] { return prepare_run(files, 0, end); });
  } catch (const std::system_error&) {
    meanwhile();
    return prepare_run(files, 0, end);
  }
  // The future's destructor waits for the thread, so nothing outlives a `meanwhile` that throws.
  meanwhile();
  return first.get();
}

}  // namespace

tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files) {
  return write_user_files(files, nullptr);
}

tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files,
                                                       const std::function<void()>& before_renames) {
  return write_user_files(files, before_renames, nullptr);
}

tl::expected<void, WriteFilesFailure> write_user_files(const std::vector<FileText>& files,
                                                       const std::function<void()>& before_renames,
                                                       const std::function<void()>& after_renames) {
  std::set<fs::path> dirs;
  // Each directory flush waits for a journal commit: side by side, they share it.
  auto sync_dirs = [&] {
    const std::vector<fs::path> list(dirs.begin(), dirs.end());
    data_parallel::for_each_index(list.size(), [&](std::size_t i) { fs_atomic::sync_dir(list[i]); });
  };
  auto fail = [&](WriteFilesFailure failure) -> tl::expected<void, WriteFilesFailure> {
    sync_dirs();
    return tl::unexpected(failure);
  };
  if (files.empty() && before_renames) before_renames();
  // Work done before the renames hides the first three runs' flushes, not one's: the renames of a
  // run left after them would wait for its own flushes.
  const std::size_t first_run = before_renames ? 3 * kFilesInFlight : kFilesInFlight;
  for (std::size_t begin = 0, end = 0; begin < files.size(); begin = end) {
    end = std::min(files.size(), begin + (begin == 0 ? first_run : kFilesInFlight));
    auto prepared = begin == 0 && before_renames ? prepare_beside(files, end, before_renames)
                                                 : prepare_run(files, begin, end);
    if (!prepared) return fail(prepared.error());
    std::vector<Staged>& staged = *prepared;
    for (std::size_t j = 0; j < staged.size(); ++j) {
      const std::size_t i = begin + j;
      if (staged[j].tmp.empty()) {
        if (auto written = write_user_file(files[i].path, files[i].bytes); !written) {
          remove_temporaries(staged, j + 1);
          return fail({i, written.error()});
        }
        continue;
      }
      if (::rename(staged[j].tmp.c_str(), staged[j].target.c_str()) != 0) {
        const std::error_code err = last_error();
        remove_temporaries(staged, j);
        return fail({i, err});
      }
      fs::path dir = staged[j].target.parent_path();
      dirs.insert(dir.empty() ? fs::path(".") : std::move(dir));
    }
    close_replaced(staged);
  }
  if (!after_renames) {
    sync_dirs();
    return {};
  }
  // The directories' flushes wait on the disk; what follows the renames needs none of them.
  std::future<void> flushed;
  try {
    flushed = std::async(std::launch::async, sync_dirs);
  } catch (const std::system_error&) {
    sync_dirs();
    after_renames();
    return {};
  }
  // The future's destructor waits for the flushes, also when `after_renames` throws.
  after_renames();
  flushed.get();
  return {};
}

fs::path write_destination(const fs::path& path) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

tl::expected<void, std::error_code> write_user_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = write_destination(path);
  struct stat lst;
  if (target == path && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // A dangling link: written through, as a plain write would, creating its target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tl::unexpected(last_error());
    fs_atomic::FileHandle handle(fd);
    return overwrite(fd, bytes);
  }

  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return tl::unexpected(last_error());
    auto made = write_by_rename(target, bytes, nullptr);
    if (!made) return tl::unexpected(made.error());
    return {};
  }
  // A FIFO or a device would block the open or never take the text.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(fs_atomic::not_regular_file_error());
  // Opening for writing is the permission check: a read-only file is refused, not replaced.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  fs_atomic::FileHandle handle(fd);
  if (st.st_nlink > 1) return write_in_place(target, fd, bytes);
  auto renamed = write_by_rename(target, bytes, &st);
  if (!renamed) return tl::unexpected(renamed.error());
  if (*renamed) return {};
  return write_in_place(target, fd, bytes);
}

tl::expected<void, AppendFailure> append_user_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(AppendFailure{"open", errno});
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(AppendFailure{"write", err});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(AppendFailure{"write", errno});
  return {};
}

tl::expected<std::string, std::string> read_user_text(const fs::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) return tl::unexpected(error::os_error_text(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

protocol::BridgeResponse SourceFailure::to_response(std::string_view request_id, std::string_view file) const {
  if (missing) return error::QorError(error::FileNotFound{std::string(file)}).to_response(request_id);
  return protocol::BridgeResponse::error(std::string(request_id), "file_not_found", fmt::format("{}: {}", file, reason));
}

tl::expected<std::string, SourceFailure> read_edit_source(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(SourceFailure{true, {}});
  auto text = read_user_text(path);
  if (!text) return tl::unexpected(SourceFailure{false, std::move(text.error())});
  return std::move(*text);
}

}  // namespace qor::write_pipeline
