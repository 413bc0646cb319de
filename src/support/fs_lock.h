// Cross-process lock files. A lock is a small JSON file (LockMetadata) at a fixed path beside the
// state it guards; it exists exactly while somebody holds the lock. Creation is atomic: a complete
// temporary sibling is hard-linked to the lock path, which fails when the path exists. The holder
// keeps the file alive with a heartbeat thread that rewrites `heartbeat_at_ms` every
// `heartbeat_ms` through an atomic rename, and removes the file when the guard is dropped.
//
// A waiter never breaks the lock of a live process on its own host (whatever its heartbeat), breaks
// it at once when that process is gone, removes a file that stays malformed over one poll step, and
// breaks a lock of another host only after 5 x `stale_ms` of silent heartbeat.
//
// Every acquisition has a time-out: there is no way to wait without limit, so a holder that never
// lets go can delay a caller but never hang it.
//
// Threading: acquire blocks the calling thread (polling every `poll_ms`). Each guard owns one
// heartbeat thread that shares only a stop signal with it; dropping the guard stops and joins that
// thread before the file is removed, so no heartbeat rewrite can follow the release.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace qor::fs_lock {

// The content of a lock file; (pid, hostname, created_at_ms) identify the holder.
struct LockMetadata {
  std::uint32_t pid = 0;
  std::string hostname;
  std::uint64_t created_at_ms = 0;
  std::uint64_t heartbeat_at_ms = 0;

  bool same_owner(const LockMetadata& other) const {
    return pid == other.pid && hostname == other.hostname && created_at_ms == other.created_at_ms;
  }
  bool operator==(const LockMetadata&) const = default;
};

struct FsLockOptions {
  std::uint64_t heartbeat_ms = 5000;         // interval of the heartbeat rewrite
  std::uint64_t stale_ms = 15000;            // a heartbeat older than this is stale
  std::uint64_t long_hold_warn_ms = 600000;  // a waiter warns once about a live holder held this long
  std::uint64_t poll_ms = 100;               // waiting step between attempts
};

// What every lock of the program uses.
inline constexpr FsLockOptions kStandardOptions{};

struct FsLockError {
  enum class Kind { TimedOut, Io };
  Kind kind = Kind::Io;
  std::error_code io;  // set for Io

  static FsLockError timed_out() { return {Kind::TimedOut, {}}; }
  static FsLockError from_io(std::error_code ec) { return {Kind::Io, ec}; }
  bool is_timed_out() const { return kind == Kind::TimedOut; }
  // "timed out acquiring filesystem lock" or "filesystem lock I/O error: {}".
  std::string message() const;
};

struct LockReadError {
  enum class Kind { Io, Malformed };
  Kind kind = Kind::Io;
  std::error_code io;   // for Io
  std::string detail;   // the parser's text, for Malformed

  bool is_not_found() const { return kind == Kind::Io && io == std::errc::no_such_file_or_directory; }
  std::string message() const;
};

class FsLock {
 public:
  // Takes the lock at `path` (its directory must exist), waiting at most `timeout`. A zero
  // time-out fails with TimedOut without any attempt.
  static tl::expected<FsLock, FsLockError> acquire(const std::filesystem::path& path,
                                                   std::chrono::milliseconds timeout,
                                                   FsLockOptions options = kStandardOptions);

  FsLock(FsLock&&) noexcept;
  FsLock& operator=(FsLock&&) noexcept;
  FsLock(const FsLock&) = delete;
  FsLock& operator=(const FsLock&) = delete;
  // Releases the lock: stops the heartbeat and removes the file when it is still this guard's.
  ~FsLock();

  const std::filesystem::path& path() const;
  const LockMetadata& identity() const;

  struct State;

 private:
  explicit FsLock(std::unique_ptr<State> state);
  void release();
  std::unique_ptr<State> state_;
};

// Reads and parses a lock file.
tl::expected<LockMetadata, LockReadError> read_metadata(const std::filesystem::path& path);
// Parses lock-file text: one JSON object (keys in any order, others ignored) or a four-element
// array in field order, white space around it allowed. The error is the parser's text.
tl::expected<LockMetadata, std::string> parse_metadata(std::string_view text);
// The file form: compact JSON in field order followed by one line feed.
std::string serialize_metadata(const LockMetadata& metadata);
// Writes the file form to an open descriptor and flushes it to disk.
tl::expected<void, std::error_code> write_metadata(int fd, const LockMetadata& metadata);
// A fresh temporary sibling name: ".{name}.tmp.{pid}.{unix nanos}.{counter}".
std::filesystem::path temp_path(const std::filesystem::path& lock_path);
// Flushes the directory holding `path`; failures are ignored.
void sync_parent_dir(const std::filesystem::path& path);
// This host's name as lock files record it (system name, else $HOSTNAME, else "unknown-host").
std::string current_hostname();

}  // namespace qor::fs_lock
