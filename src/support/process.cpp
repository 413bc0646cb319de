#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/text.h"
#include "support/wall_clock.h"

extern char** environ;

namespace qor::process {
namespace {

using Clock = std::chrono::steady_clock;

// Readers and the stdin writer wake at least this often to notice that the run is over.
constexpr int kPollSliceMs = 50;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Signals the end of each helper thread, so the caller can wait for all of them with a deadline.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  std::atomic<bool> stop{false};

  void finish_one() {
    std::lock_guard lk(mu);
    --pending;
    cv.notify_all();
  }
  bool wait_all(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return pending == 0; });
  }
};

void read_all(int fd, std::size_t cap, CappedRead& into, Completion& done) {
  into = read_capped(fd, cap, &done.stop);
  done.finish_one();
}

void write_all(int fd, std::string_view text, Completion& done) {
  std::size_t off = 0;
  while (off < text.size() && !done.stop.load(std::memory_order_relaxed)) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN) {
      break;  // EPIPE: the child stopped reading; that is its business
    }
  }
  ::close(fd);
  done.finish_one();
}

std::vector<std::string> child_environment(const Options& options) {
  auto removed = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    for (const auto& k : options.env_remove)
      if (k == key) return true;
    for (const auto& [k, v] : options.env)
      if (k == key) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!removed(*e)) env.emplace_back(*e);
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// argv and envp of a child, with the storage they point into.
struct ExecVectors {
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  ExecVectors(const std::string& program, const std::vector<std::string>& args, const Options& options)
      : env_store(child_environment(options)) {
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The signals a child starts with at their default disposition: the bridge ignores SIGPIPE and
// handles the others on its signal thread, and a child must inherit neither.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Waits until the child has exited, without reaping it, so its id (and thus its group id) stays
// reserved while we kill what is left of the group. Returns false when the deadline passed.
bool wait_exit_unreaped(pid_t pid, Clock::time_point deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (r == 0 && info.si_pid == pid) return true;
    if (r != 0 && errno != EINTR) return true;  // nothing left to wait for
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

}  // namespace

void restore_default_signals_in_child() noexcept {
  sigset_t none;
  sigemptyset(&none);
  for (int sig : kDefaultedSignals) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

CappedRead read_capped(int fd, std::size_t cap, const std::atomic<bool>* stop) {
  CappedRead result;
  char buf[65536];
  while (!stop || !stop->load(std::memory_order_relaxed)) {
    if (stop) {
      // Wake up now and then to notice the stop flag.
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollSliceMs);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = cap - std::min(cap, result.bytes.size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      result.bytes.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) result.truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  return result;
}

struct Child::State {
  pid_t pid = -1;
  Fd out_r, err_r;
  CappedRead out, err;
  Completion done;
  std::thread out_reader, err_reader, stdin_writer;
  std::string stdin_text;
  bool kill_group_after_exit = true;
  bool waited = false;

  // Ends the run: waits for the child's exit and the readers' end of file, each bounded by the
  // deadline, kills the group where the options or the deadline say so, and reaps the child.
  Output finish(Clock::time_point deadline) {
    waited = true;
    Output result;
    // The child stays unreaped until the group has been dealt with, so its id (and thus its group
    // id) cannot be reused by an unrelated process that a killpg would then hit.
    result.exited = wait_exit_unreaped(pid, deadline);
    bool drained = false;
    if (!result.exited || kill_group_after_exit) {
      ::killpg(pid, SIGKILL);
      ::kill(pid, SIGKILL);
      drained = done.wait_all(deadline);
    } else {
      // A descendant that still holds a pipe would keep the readers waiting: the deadline bounds
      // that, and then the group goes.
      drained = done.wait_all(deadline);
      if (!drained) {
        ::killpg(pid, SIGKILL);
        drained = done.wait_all(Clock::now() + std::chrono::milliseconds(kPollSliceMs));
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A descendant that left the group can still hold a pipe: the stop flag releases the readers.
    done.stop = true;
    out_reader.join();
    err_reader.join();
    if (stdin_writer.joinable()) stdin_writer.join();

    result.out = std::move(out.bytes);
    result.err = std::move(err.bytes);
    result.out_truncated = out.truncated;
    result.err_truncated = err.truncated;
    result.timed_out = !result.exited || !drained;
    result.wait_status = status;
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
    return result;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->waited) state_->finish(Clock::now());
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  if (state_ && !state_->waited) state_->finish(Clock::now());
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

Output Child::wait(Clock::time_point deadline) { return state_->finish(deadline); }

tl::expected<Child, SpawnError> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                             const Options& options) {
  auto spawn_error = [&](int code) {
    return tl::unexpected(
        SpawnError{program, code, fmt::format("failed to spawn {}: {}", program, std::strerror(code))});
  };

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return spawn_error(errno);
  if (options.stdin_text && !make_pipe(in_r, in_w)) return spawn_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (options.stdin_text) {
    ::posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // Own process group (or session); default dispositions and an empty mask, whatever the bridge
  // set for itself (it ignores SIGPIPE, which a child must not inherit).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // setsid makes the child a group leader already; setpgid on a session leader would fail.
  flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  ExecVectors vec(program, args, options);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, vec.argv.data(), vec.envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_error(rc);
  // Our copies of the child's ends must go, or the readers would never see end of file.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  auto state = std::make_unique<State>();
  State& st = *state;
  st.pid = pid;
  st.kill_group_after_exit = options.kill_group_after_exit;
  st.out_r = std::move(out_r);
  st.err_r = std::move(err_r);
  st.done.pending = options.stdin_text ? 3 : 2;
  const std::size_t cap = options.max_output_bytes;
  st.out_reader = std::thread(read_all, st.out_r.get(), cap, std::ref(st.out), std::ref(st.done));
  st.err_reader = std::thread(read_all, st.err_r.get(), cap, std::ref(st.err), std::ref(st.done));
  if (options.stdin_text) {
    st.stdin_text = *options.stdin_text;
    st.stdin_writer = std::thread(write_all, in_w.release(), std::string_view(st.stdin_text), std::ref(st.done));
  }
  return Child(std::move(state));
}

tl::expected<PipedChild, SpawnError> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                                 const Options& options) {
  auto spawn_error = [&](int code, std::string message) {
    return tl::unexpected(SpawnError{program, code, std::move(message)});
  };
  Fd in_r, in_w, out_r, out_w, err_r, err_w, status_r, status_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      !make_pipe(status_r, status_w))
    return spawn_error(errno, std::strerror(errno));
  ExecVectors vec(program, args, options);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const pid_t parent = ::getpid();

  // fork rather than posix_spawn: the parent-death request must run in the child before exec.
  // Between fork and exec the child calls only async-signal-safe functions. A failure is reported
  // through the close-on-exec status pipe as one int: an errno, or -1 for a parent already gone.
  pid_t pid = ::fork();
  if (pid < 0) return spawn_error(errno, std::strerror(errno));
  if (pid == 0) {
    auto fail = [&](int code) {
      [[maybe_unused]] ssize_t n = ::write(status_w.get(), &code, sizeof code);
      ::_exit(127);
    };
    restore_default_signals_in_child();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) fail(-1);
    if (::setsid() < 0) fail(errno);
    if (::dup2(in_r.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) fail(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    ::execvpe(program.c_str(), vec.argv.data(), vec.envp.data());
    fail(errno);
  }
  status_w.reset();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(status_r.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (code == -1) return spawn_error(0, "parent died before LSP spawn completed");
    return spawn_error(code, std::strerror(code));
  }
  PipedChild child;
  child.pid = pid;
  child.stdin_fd = in_w.release();
  child.stdout_fd = out_r.release();
  child.stderr_fd = err_r.release();
  return child;
}

tl::expected<pid_t, SpawnError> spawn_to_files(const std::string& program, const std::vector<std::string>& args,
                                               const Options& options, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ExecVectors vec(program, args, options);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, vec.argv.data(), vec.envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(SpawnError{program, rc, std::strerror(rc)});
  return pid;
}

tl::expected<Output, SpawnError> run(const std::string& program, const std::vector<std::string>& args,
                                     const Options& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto child = Child::spawn(program, args, options);
  if (!child) return tl::unexpected(std::move(child.error()));
  return child->wait(deadline);
}

}  // namespace qor::process

namespace qor::process {
namespace {

// The fields after the command name of /proc/<pid>/stat, or nothing when it cannot be read.
// The name may hold blanks and parentheses; it ends at the last ')'.
std::optional<std::vector<std::string_view>> stat_fields(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  rest.remove_prefix(close + 2);
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return fields;
}

std::string read_small_file(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
T field_number(std::string_view text) {
  T v{};
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Fields of /proc/<pid>/stat counted from the state (field 3 of the whole line) on.
constexpr std::size_t kStateField = 0;
constexpr std::size_t kPgrpField = 2;
constexpr std::size_t kSessionField = 3;
constexpr std::size_t kStartTimeField = 19;

constexpr auto kGroupGrace = std::chrono::seconds(2);
// After SIGKILL a member can still be leaving the kernel; the wait is bounded all the same.
constexpr auto kAfterKillWait = std::chrono::seconds(1);
constexpr auto kMaxPollStep = std::chrono::milliseconds(50);

}  // namespace

bool process_group_alive(pid_t pgid) {
  if (pgid <= 0) return false;
  if (::killpg(pgid, 0) != 0 && errno == ESRCH) return false;
  // Something answers for the group; it may be only zombies, which a null signal still reaches.
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool alive = false;
  char path[sizeof "/proc//stat" + sizeof dirent::d_name];
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const std::string line = read_small_file(path);
    const auto fields = stat_fields(line);
    if (!fields || fields->size() <= kPgrpField) continue;
    if (field_number<pid_t>((*fields)[kPgrpField]) != pgid) continue;
    const std::string_view state = (*fields)[kStateField];
    if (state != "Z" && state != "X") {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string line = read_small_file(path);
  const auto fields = stat_fields(line);
  if (!fields || fields->size() <= kStartTimeField) return std::nullopt;
  ProcessInfo info;
  info.zombie = (*fields)[kStateField] == "Z" || (*fields)[kStateField] == "X";
  info.session = field_number<pid_t>((*fields)[kSessionField]);
  // The start is kept in clock ticks since boot; the boot instant on the wall clock is now minus
  // the time since boot (CLOCK_BOOTTIME counts suspended time too, as the kernel's start does).
  const auto ticks = field_number<std::uint64_t>((*fields)[kStartTimeField]);
  info.start_ticks = ticks;
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto now_ms = static_cast<std::int64_t>(wall_clock::unix_millis());
  const std::int64_t since_boot_ms = static_cast<std::int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1'000'000;
  const std::int64_t start_after_boot_ms = static_cast<std::int64_t>(ticks * 1000 / static_cast<std::uint64_t>(hz));
  const std::int64_t started = now_ms - since_boot_ms + start_after_boot_ms;
  info.started_unix_ms = started < 0 ? 0 : static_cast<std::uint64_t>(started);
  return info;
}

void terminate_process_group(pid_t pgid, const std::function<bool()>& has_exited, GroupWait mode) {
  // 0 would be our own group, 1 init's: no child of ours leads either.
  if (pgid <= 1) return;
  ::killpg(pgid, SIGTERM);
  const auto start = Clock::now();
  if (mode == GroupWait::Leader) {
    while (true) {
      if (Clock::now() - start >= kGroupGrace) {
        ::killpg(pgid, SIGKILL);
        return;
      }
      if (has_exited && has_exited()) return;
      std::this_thread::sleep_for(kMaxPollStep);
    }
  }
  // Short first steps: a group that leaves on SIGTERM is usually gone within milliseconds.
  auto step = std::chrono::milliseconds(1);
  std::optional<Clock::time_point> killed_at;
  while (true) {
    if (has_exited) has_exited();
    if (!process_group_alive(pgid)) return;
    const auto now = Clock::now();
    if (!killed_at && now - start >= kGroupGrace) {
      ::killpg(pgid, SIGKILL);
      killed_at = now;
    } else if (killed_at && now - *killed_at >= kAfterKillWait) {
      return;
    }
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, kMaxPollStep);
  }
}

}  // namespace qor::process

namespace qor::process {
namespace fs = std::filesystem;

bool is_executable(const fs::path& path) {
  const std::string& s = path.native();
  if (s.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(s.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(s.c_str(), X_OK) == 0;
}

namespace {

// The components of `name`: a leading "/" counts as one, inner "." and empty ones do not, a
// leading "." does.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  if (name.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= name.size()) {
    std::size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(i, end - i);
    if (!c.empty() && (c != "." || (first && !name.starts_with('/')))) out.emplace_back(c);
    if (!c.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// Joins like a path join: an absolute `name` replaces `dir`; an empty `dir` leaves `name` alone.
fs::path join(const fs::path& dir, std::string_view name) {
  if (name.starts_with('/') || dir.empty()) return fs::path(std::string(name));
  return dir / std::string(name);
}

}  // namespace

std::optional<fs::path> find_executable_on_path(std::string_view name) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  const bool cwd_known = !ec;
  auto comps = components(name);
  if (cwd_known && comps.size() >= 2) {
    fs::path candidate;
    if (name.starts_with('/')) {
      candidate = fs::path(std::string(name));
    } else {
      candidate = cwd;
      std::size_t i = 0;
      while (i < comps.size() && comps[i] == ".") ++i;
      for (; i < comps.size(); ++i) candidate /= comps[i];
    }
    return is_executable(candidate) ? std::optional(candidate) : std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  const bool home_usable = !home.empty() && text::is_valid_utf8(home);
  std::string_view entries(path_env);
  while (true) {
    auto colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    fs::path dir;
    if (home_usable && (entry == "~" || entry.starts_with("~/"))) {
      dir = fs::path(home);
      for (const auto& c : components(entry.substr(1)))
        if (c != "/") dir /= c;
    } else {
      dir = fs::path(std::string(entry));
    }
    fs::path candidate = join(dir, name);
    if (candidate.is_relative() && cwd_known) candidate = cwd / candidate;
    if (is_executable(candidate)) return join(dir, name);
    if (colon == std::string_view::npos) break;
    entries = entries.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace qor::process
