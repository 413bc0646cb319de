// Pseudo-terminal tasks: the command runs in the user's shell on the slave side of a fresh
// pseudo-terminal, leading a session of its own with the slave as its controlling terminal. Two
// detached threads serve it: a reader that copies everything the child writes to its terminal into
// the capture file (and answers cursor-position queries, which full-screen programs block on),
// and a waiter that reaps the child and writes its exit marker. Neither touches the task table:
// they report through three flags, the two files and one wake-up of the registry.
//
// The agent types into the terminal through `write_input`, which never holds the writer lock while
// it waits for room: the reader needs that lock to answer a query, and a child that queries while
// it floods its output would otherwise never read what we are waiting to write.
//
// Threading: `spawn_pty` runs on the main thread; `write_input` on any; the rest on the threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/channel.h"
#include "support/fs_atomic.h"

namespace qor::bash_background::pty_process {

inline constexpr std::string_view kLogTarget = "qor::bash_background::pty_process";

// The reader's chunk; a query is answered at most once per chunk.
inline constexpr std::size_t kReadChunk = 8192;
// How long one `write_input` may wait for the child to make room.
inline constexpr std::chrono::milliseconds kWriteDeadline{5000};
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorAnswer = "\x1b[1;1R";

// Shared by both threads and the handle.
struct PtyThreadContext {
  Sender<char> wake;
  std::string task_id;
  std::string session_id;
  std::atomic<std::uint8_t> live_threads{2};

  // Each thread's last step; the last one to end wakes the registry, once output and exit are on
  // disk.
  void thread_finished();
};

// The master side for input: its own descriptor, non-blocking. The mutex serialises the reader's
// query answers with the agent's writes.
struct PtyWriter {
  explicit PtyWriter(fs_atomic::FileHandle handle) : fd(std::move(handle)) {}
  std::mutex mu;
  fs_atomic::FileHandle fd;
};

// Kills the child while the waiter owns it; never after the waiter has reaped it, so the id
// cannot name a stranger.
class PtyKiller {
 public:
  explicit PtyKiller(pid_t pid) : pid_(pid) {}
  // SIGKILL to the child; false with errno set when it could not be sent (or it is reaped).
  bool kill();
  void mark_reaped();

 private:
  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ = false;
};

struct PtyHandle {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<PtyKiller> killer;
  std::shared_ptr<std::atomic<bool>> reader_done;
  std::shared_ptr<std::atomic<bool>> exited;
  std::shared_ptr<std::atomic<bool>> kill_requested;
  std::shared_ptr<PtyThreadContext> thread_context;
  // Kept open while the task lives; the reader reads through its own duplicate.
  fs_atomic::FileHandle master;
};

// Where a start is made to fail after the child exists (tests only).
enum class StartFault { None, CloneReader, TakeWriter };

struct PtySpawnRequest {
  std::string task_id;
  std::string session_id;
  std::string command;
  std::filesystem::path capture_path;  // the task's ".pty" file
  std::filesystem::path exit_path;     // the task's ".exit" marker
  std::filesystem::path workdir;
  std::map<std::string, std::string> env;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  Sender<char> wake;
  StartFault fault_for_test = StartFault::None;
};

// The shell: `shell_env` ($SHELL) when it names a regular file with an execute bit, else the first
// such of /bin/bash, /bin/sh, /bin/zsh, else /bin/sh untested.
std::string choose_shell(std::optional<std::string_view> shell_env);

// Starts the child and both threads, or returns the failure's text and leaves nothing behind: a
// child that already exists is killed with its group and reaped first.
tl::expected<PtyHandle, std::string> spawn_pty(const PtySpawnRequest& request);

// Writes all of `bytes` to the terminal. Waits for room without holding the lock, and gives up at
// `deadline` with what was written staying written. The count written (all of it), or the error
// text.
tl::expected<std::size_t, std::string> write_input(PtyWriter& writer, std::string_view bytes,
                                                   std::chrono::milliseconds deadline = kWriteDeadline);
std::string write_error(std::string_view detail);

// Offset of the first cursor query wholly inside `chunk`.
std::optional<std::size_t> find_cursor_query(std::string_view chunk);

}  // namespace qor::bash_background::pty_process
