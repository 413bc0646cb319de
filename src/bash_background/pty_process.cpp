#include "bash_background/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bash_background/persistence.h"
#include "support/error.h"
#include "support/log.h"
#include "support/process.h"

extern char** environ;

namespace qor::bash_background::pty_process {
namespace fs = std::filesystem;
using fs_atomic::FileHandle;

namespace {

using Clock = std::chrono::steady_clock;

// The signals a child starts with at their default disposition: the bridge ignores SIGPIPE and
// handles the others on its signal thread.
bool usable_shell(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string errno_text(int err) { return error::os_error_text(err); }

// A child that exists but will not be handed out: its group goes and it is reaped.
void kill_and_reap(pid_t pid) {
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void warn_reader(const PtyThreadContext& ctx, const std::string& error) {
  log::warn(kLogTarget, "PTY reader for {}:{} stopped with error: {}", ctx.session_id, ctx.task_id, error);
}

void run_pty_reader(fs::path capture_path, FileHandle master, std::shared_ptr<PtyThreadContext> ctx,
                    std::shared_ptr<std::atomic<bool>> reader_done, std::shared_ptr<PtyWriter> writer) {
  [&] {
    if (capture_path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(capture_path.parent_path(), ec);
      if (ec) return warn_reader(*ctx, error::os_error_text(ec));
    }
    FileHandle out(::open(capture_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (out.get() < 0) return warn_reader(*ctx, errno_text(errno));
    std::array<char, kReadChunk> buf;
    for (;;) {
      // The master is non-blocking (for the writer, which shares its open file): wait for data.
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return warn_reader(*ctx, errno_text(errno));
      const ssize_t n = ::read(master.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // EIO: every slave descriptor is closed, the terminal's output has ended.
        if (errno == EIO) return;
        return warn_reader(*ctx, errno_text(errno));
      }
      if (n == 0) return;
      if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return warn_reader(*ctx, errno_text(errno));
      if (find_cursor_query(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        std::lock_guard lk(writer->mu);
        // A full input queue drops the answer, as any failed answer is dropped.
        [[maybe_unused]] ssize_t w = ::write(writer->fd.get(), kCursorAnswer.data(), kCursorAnswer.size());
      }
    }
  }();
  master = FileHandle();
  reader_done->store(true);
  ctx->thread_finished();
}

void run_pty_waiter(fs::path exit_path, pid_t pid, std::shared_ptr<PtyKiller> killer,
                    std::shared_ptr<std::atomic<bool>> kill_requested, std::shared_ptr<PtyThreadContext> ctx,
                    std::shared_ptr<std::atomic<bool>> exited) {
  std::optional<std::string> failure;
  // Wait without reaping first, so that the killer never signals an id that was given back.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) {
      failure = errno_text(errno);
      break;
    }
  }
  killer->mark_reaped();
  int status = 0;
  if (!failure) {
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) failure = errno_text(errno);
  }
  std::string marker;
  if (failure) {
    log::warn(kLogTarget, "PTY waiter for {}:{} failed: {}", ctx->session_id, ctx->task_id, *failure);
    marker = "killed";
  } else if (kill_requested->load()) {
    marker = "killed";
  } else {
    // Ended by a signal: code 1.
    const std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1;
    marker = std::to_string(std::min<std::uint32_t>(code, INT32_MAX));
  }
  if (auto written = write_file_atomically(exit_path, marker, ctx->task_id); !written) {
    log::warn(kLogTarget, "PTY waiter for {}:{} failed to write exit marker: {}", ctx->session_id, ctx->task_id,
              error::os_error_text(written.error()));
  }
  exited->store(true);
  ctx->thread_finished();
}

}  // namespace

void PtyThreadContext::thread_finished() {
  if (live_threads.fetch_sub(1) == 1) wake.send('w');
}

bool PtyKiller::kill() {
  std::lock_guard lk(mu_);
  if (reaped_) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, SIGKILL) == 0;
}

void PtyKiller::mark_reaped() {
  std::lock_guard lk(mu_);
  reaped_ = true;
}

std::string choose_shell(std::optional<std::string_view> shell_env) {
  if (shell_env && !shell_env->empty()) {
    const std::string shell(*shell_env);
    if (usable_shell(shell.c_str())) return shell;
  }
  for (const char* candidate : {"/bin/bash", "/bin/sh", "/bin/zsh"})
    if (usable_shell(candidate)) return candidate;
  return "/bin/sh";
}

std::optional<std::size_t> find_cursor_query(std::string_view chunk) {
  const auto at = chunk.find(kCursorQuery);
  return at == std::string_view::npos ? std::nullopt : std::optional(at);
}

std::string write_error(std::string_view detail) { return fmt::format("failed to write to PTY: {}", detail); }

tl::expected<std::size_t, std::string> write_input(PtyWriter& writer, std::string_view bytes,
                                                   std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n;
    int err;
    {
      std::lock_guard lk(writer.mu);
      n = ::write(writer.fd.get(), bytes.data() + done, bytes.size() - done);
      err = errno;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err != EAGAIN) return tl::unexpected(write_error(errno_text(err)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      return tl::unexpected(write_error(fmt::format("timed out after {} ms: the program read {} of {} bytes",
                                                    deadline.count(), done, bytes.size())));
    }
    // Room is waited for without the lock; short slices, since a terminal may not signal it.
    pollfd p{writer.fd.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
  return done;
}

namespace {

// Everything the child needs, built before the fork: after it, only async-signal-safe calls. The
// pointers point into the strings, so the image stays where it was built.
struct ChildImage {
  explicit ChildImage(const PtySpawnRequest& request) {
    const char* shell_env = std::getenv("SHELL");
    arg0 = choose_shell(shell_env ? std::optional<std::string_view>(shell_env) : std::nullopt);
    arg2 = request.command;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && request.env.count(std::string(entry.substr(0, eq)))) continue;
      env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : request.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    workdir = request.workdir.string();
  }
  ChildImage(const ChildImage&) = delete;
  ChildImage& operator=(const ChildImage&) = delete;

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::string arg0, arg1 = "-c", arg2;
  std::array<char*, 4> argv{};
  std::string workdir;
};

struct StartedChild {
  pid_t pid = -1;
  FileHandle master;
};

// Forks the child on a new terminal pair of the request's size and runs the shell in it. A child
// that could not start reports its errno through a pipe that closes on exec, and is reaped here.
tl::expected<StartedChild, std::string> fork_on_terminal(const ChildImage& image, std::uint16_t rows,
                                                         std::uint16_t cols) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return tl::unexpected(fmt::format("open PTY failed: {}", errno_text(errno)));
  FileHandle status_r(status_pipe[0]), status_w(status_pipe[1]);

  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master_fd = -1;
  // forkpty opens the pair with this size, and the child starts a session with the slave as its
  // controlling terminal and standard streams.
  const pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &size);
  if (pid < 0) return tl::unexpected(fmt::format("open PTY failed: {}", errno_text(errno)));
  if (pid == 0) {
    auto fail = [&](int code) {
      [[maybe_unused]] ssize_t n = ::write(status_w.get(), &code, sizeof code);
      ::_exit(127);
    };
    process::restore_default_signals_in_child();
    if (!image.workdir.empty() && ::chdir(image.workdir.c_str()) != 0) fail(errno);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    fail(errno);
  }
  FileHandle master(master_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  status_w = FileHandle();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(status_r.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(fmt::format("spawn PTY command failed: {}", errno_text(code)));
  }
  return StartedChild{pid, std::move(master)};
}

// The reader's and the writer's own descriptors of the terminal's master side.
tl::expected<std::pair<FileHandle, FileHandle>, std::string> clone_master(const FileHandle& master, StartFault fault) {
  FileHandle reader(fault == StartFault::CloneReader ? (errno = EMFILE, -1) : ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) return tl::unexpected(fmt::format("clone PTY reader failed: {}", errno_text(errno)));
  FileHandle writer(fault == StartFault::TakeWriter ? (errno = EMFILE, -1) : ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (writer.get() < 0) return tl::unexpected(fmt::format("take PTY writer failed: {}", errno_text(errno)));
  // One open file behind all three descriptors: the flag makes the writer's writes non-blocking
  // and the reader polls before it reads.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return tl::unexpected(fmt::format("take PTY writer failed: {}", errno_text(errno)));
  return std::pair{std::move(reader), std::move(writer)};
}

// The handle of a started child, with its reader and waiter threads running.
PtyHandle start_threads(const PtySpawnRequest& request, StartedChild child, FileHandle reader, FileHandle writer) {
  PtyHandle handle;
  handle.pid = static_cast<std::uint32_t>(child.pid);
  handle.writer = std::make_shared<PtyWriter>(std::move(writer));
  handle.killer = std::make_shared<PtyKiller>(child.pid);
  handle.reader_done = std::make_shared<std::atomic<bool>>(false);
  handle.exited = std::make_shared<std::atomic<bool>>(false);
  handle.kill_requested = std::make_shared<std::atomic<bool>>(false);
  handle.thread_context = std::make_shared<PtyThreadContext>();
  handle.thread_context->wake = request.wake;
  handle.thread_context->task_id = request.task_id;
  handle.thread_context->session_id = request.session_id;
  std::thread(run_pty_reader, request.capture_path, std::move(reader), handle.thread_context, handle.reader_done,
              handle.writer)
      .detach();
  std::thread(run_pty_waiter, request.exit_path, child.pid, handle.killer, handle.kill_requested,
              handle.thread_context, handle.exited)
      .detach();
  handle.master = std::move(child.master);
  return handle;
}

}  // namespace

tl::expected<PtyHandle, std::string> spawn_pty(const PtySpawnRequest& request) {
  const ChildImage image(request);
  auto child = fork_on_terminal(image, request.rows, request.cols);
  if (!child) return tl::unexpected(std::move(child.error()));
  auto descriptors = clone_master(child->master, request.fault_for_test);
  if (!descriptors) {
    // A failure from here must not leave the child running untracked, nor unreaped.
    kill_and_reap(child->pid);
    return tl::unexpected(std::move(descriptors.error()));
  }
  return start_threads(request, std::move(*child), std::move(descriptors->first), std::move(descriptors->second));
}

}  // namespace qor::bash_background::pty_process
