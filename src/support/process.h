// The one runner of short-lived child processes (git, formatters, checkers, probes).
//
// Every child leads its own process group, reads standard input from /dev/null unless the caller
// hands it text to read, and has its standard output and error drained by two reader threads, so a
// child that fills one pipe while we read the other cannot stall. Every run is bounded by a
// deadline: when it passes, the whole group gets SIGKILL and the result says so. By default
// whatever the group left behind at the end of a run is killed too, so no helper outlives its
// call; tools whose descendants may outlive them (formatters, checkers) keep them unless one still
// holds an output pipe at the deadline. Output kept per stream can be capped.
//
// Long-lived children that are steered while they run (language servers) are started with
// `spawn_piped`: the same spawning rules, but the caller owns the three pipes, the threads that
// read them and the end of the child. Children that must outlive the bridge (background shell
// tasks) are started with `spawn_to_files`: their output goes straight into files, nobody reads
// it, and the caller polls or reaps them by id. Pseudo-terminals have their own owner.
//
// The program search (`find_executable_on_path`) is here too: whoever starts a program by name
// finds it the one way.
//
// Thread-safe: `run` holds no shared state; any thread may call it, many at once. A `Child` is
// owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qor::process {

struct Options {
  // Working directory of the child; the caller's when unset.
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment (applied before `env`).
  std::vector<std::string> env_remove;
  // Text written to the child's standard input through a pipe, which is then closed. Unset:
  // standard input is /dev/null.
  std::optional<std::string> stdin_text;
  // Upper bound on the whole run, from spawn to the last byte read (`run` only; `Child::wait`
  // takes its own deadline).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept per output stream. The rest is still read, and dropped, so a chatty child never
  // blocks on a full pipe; `Output::*_truncated` tells that something was dropped.
  std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
  // The child leads a new session (setsid) instead of only a new process group: it also loses
  // any controlling terminal. Its id is its group id either way.
  bool new_session = false;
  // Kill whatever is left of the group as soon as the child has exited. Off: descendants of a
  // child that finished are left alone, unless one still holds an output pipe at the deadline;
  // then the group is killed so the run still ends in time.
  bool kill_group_after_exit = true;
};

struct Output {
  // Exit code when the child exited normally; unset when it was ended by a signal.
  std::optional<int> exit_code;
  // The signal that ended it, 0 when it exited normally.
  int term_signal = 0;
  std::string out;
  std::string err;
  // The raw wait status (waitpid's), for callers that must hand it on unchanged.
  int wait_status = 0;
  // The deadline passed and the group was killed; `out`/`err` hold what was read until then.
  bool timed_out = false;
  // The child itself ended before the deadline. False with `timed_out`: it was killed. True with
  // `timed_out`: it finished but a descendant held a pipe open until the deadline.
  bool exited = false;
  // More than `Options::max_output_bytes` arrived on that stream.
  bool out_truncated = false;
  bool err_truncated = false;

  bool success() const { return !timed_out && exit_code == 0; }
};

struct SpawnError {
  std::string program;
  // errno of the failed spawn (ENOENT for a missing program).
  int code = 0;
  std::string message;  // "failed to spawn {program}: {strerror}"
};

// A started child whose pipes are already being drained. `wait` ends it: it returns once the
// child has exited and both pipes are closed, or once the deadline has passed and the group has
// been killed and reaped. A child dropped without `wait` is killed with its group and reaped.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` (looked up in PATH when it holds no '/') with `args` (not including argv[0]).
  // `options.timeout` is not used here: the deadline is `wait`'s.
  static tl::expected<Child, SpawnError> spawn(const std::string& program, const std::vector<std::string>& args,
                                               const Options& options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Blocks until the run is over (see above). Call once.
  Output wait(Clock::time_point deadline);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// spawn + wait with `options.timeout` as the deadline.
tl::expected<Output, SpawnError> run(const std::string& program, const std::vector<std::string>& args,
                                     const Options& options = {});

// Reads `fd` until end of file or a failed read, keeping at most `cap` bytes; the rest is read and
// dropped and sets `truncated`. With `stop`, the read also ends soon after `*stop` turns true.
// Does not close `fd`.
struct CappedRead {
  std::string bytes;
  bool truncated = false;
};
CappedRead read_capped(int fd, std::size_t cap, const std::atomic<bool>* stop = nullptr);

// A child started by `spawn_piped`, with our ends of its three standard streams (close-on-exec).
// Nothing reads or waits for it: the caller does both, and kills its group when done.
struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `program` with pipes on all three standard streams, leading a new session (`cwd`, `env`
// and `env_remove` of `options` apply; the other fields do not). Before the program runs, the
// child asks for SIGKILL when the spawning thread's process dies, and gives up with the message
// "parent died before LSP spawn completed" when we died already, so no child outlives us.
// The error's `message` is the system's text alone (no "failed to spawn" prefix).
tl::expected<PipedChild, SpawnError> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                                 const Options& options = {});

// Starts `program` (a path; looked up in PATH only when it holds no '/') leading a new session,
// with standard input from /dev/null and standard output and error written to `stdout_fd` and
// `stderr_fd` (duplicated into the child; the caller's descriptors stay open and theirs). No pipe,
// no thread and no parent-death signal: the child outlives the bridge, and the caller polls, reaps
// or signals it by its id (which is also its group id). `cwd`, `env` and `env_remove` of
// `options` apply; the other fields do not. The error's `message` is the system's text alone.
tl::expected<pid_t, SpawnError> spawn_to_files(const std::string& program, const std::vector<std::string>& args,
                                               const Options& options, int stdout_fd, int stderr_fd);

// In a child between fork and exec: the signals the bridge handles or ignores back to their
// defaults and none blocked, so the program starts as a shell would start it. Async-signal-safe.
void restore_default_signals_in_child() noexcept;

// --- Ending a process group, and who a process id names ---

// How long `terminate_process_group` waits.
enum class GroupWait {
  // Until the leader has exited (`has_exited` says so) or the grace period is over. Members that
  // ignore SIGTERM outlive the call when the leader went first.
  Leader,
  // Until no live member of the group is left: SIGKILL to the group at the end of the grace
  // period, then a short wait for it to take effect. `has_exited` is still called at every poll,
  // so that a caller whose child is in the group reaps it (an unreaped child keeps the group).
  Group,
};

// SIGTERM to the group, then polls (every 50 ms at most) until the wait of `mode` is over; SIGKILL
// to the group once 2 s have passed since the SIGTERM unless it ended first. Signal errors are
// ignored. Without `has_exited` in Leader mode the full 2 s pass. Blocks the calling thread. A
// `pgid` of 0 or 1 (our own group, init's) is never signalled.
void terminate_process_group(pid_t pgid, const std::function<bool()>& has_exited = {},
                             GroupWait mode = GroupWait::Leader);

// True while some process of the group is alive. Zombies count as gone: they run nothing, and
// where no init reaps orphans they would keep a group forever.
bool process_group_alive(pid_t pgid);

// What /proc says of one process.
struct ProcessInfo {
  pid_t session = 0;               // its session id
  std::uint64_t started_unix_ms = 0;  // wall-clock start, to the clock tick
  // The start as the kernel keeps it, in clock ticks since boot: no step of the wall clock moves it.
  std::uint64_t start_ticks = 0;
  bool zombie = false;
};
// Nothing when the process does not exist (or /proc cannot tell).
std::optional<ProcessInfo> process_info(pid_t pid);

// True for a regular file (links followed) that the real user may execute.
bool is_executable(const std::filesystem::path& path);

// Finds a program the way a shell does: a name with a directory part is tested as a path (relative
// to the current directory, ".." kept); a bare name is joined to each PATH entry in order (an empty
// entry is the current directory; "~" and "~/x" entries expand HOME). The candidate is returned as
// built, not canonicalized. Any thread.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);

}  // namespace qor::process
