// Ending a process group, telling whether any of it is left, and what /proc says of a process.
#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/wall_clock.h"

namespace qor::process {
namespace {

// Starts `script` leading a session of its own and returns once it has written its first line,
// so the traps it sets are in place before the test signals it.
pid_t spawn_group(const char* script) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::close(ready[0]);
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

// Ends the group and returns the leader's wait status, whoever reaped it.
int terminate_and_reap(pid_t pid, GroupWait mode) {
  int status = 0;
  bool reaped = false;
  terminate_process_group(
      pid, [&] { return reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid; }, mode);
  if (!reaped) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  return status;
}

TEST(TerminateProcessGroup, LeaderModeTermThenKillAfterGrace) {
  // One leader leaves on SIGTERM, one ignores it and must get SIGKILL.
  pid_t polite = spawn_group("echo; exec sleep 30");
  pid_t stubborn = spawn_group("trap '' TERM; echo; while :; do sleep 0.05; done");
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  int status = terminate_and_reap(polite, GroupWait::Leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  status = terminate_and_reap(stubborn, GroupWait::Leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(TerminateProcessGroup, GroupModeLeavesNoMemberThatIgnoresTerm) {
  struct Case {
    const char* script;
    GroupWait mode;
    bool members_left;
  };
  const Case cases[] = {
      // The leader leaves on SIGTERM at once; a member that ignores it outlives a leader wait.
      {"(trap '' TERM; echo; exec sleep 300) & wait", GroupWait::Leader, true},
      {"(trap '' TERM; echo; exec sleep 300) & wait", GroupWait::Group, false},
      // Everyone ignores SIGTERM: only the kill at the end of the grace period ends them.
      {"trap '' TERM; sleep 300 & sleep 300 & echo; wait", GroupWait::Group, false},
      // Everyone leaves on SIGTERM.
      {"sleep 300 & sleep 300 & echo; wait", GroupWait::Group, false},
  };
  for (const auto& c : cases) {
    const pid_t pid = spawn_group(c.script);
    ASSERT_GT(pid, 0);
    terminate_and_reap(pid, c.mode);
    EXPECT_EQ(process_group_alive(pid), c.members_left) << c.script;
    ::killpg(pid, SIGKILL);
  }
}

TEST(ProcessGroupAlive, ZombiesCountAsGone) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::setpgid(pid, pid);
  // Exited but not reaped: a null signal still reaches it.
  while (process_info(pid) && !process_info(pid)->zombie) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(process_group_alive(pid));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(process_group_alive(pid));
  EXPECT_FALSE(process_info(pid));
}

TEST(ProcessInfo, SessionAndStartOfAChild) {
  const auto before = wall_clock::unix_millis();
  const pid_t pid = spawn_group("echo; exec sleep 30");
  const auto after = wall_clock::unix_millis();
  ASSERT_GT(pid, 0);
  const auto info = process_info(pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session, pid);
  EXPECT_FALSE(info->zombie);
  // The kernel keeps the start in clock ticks, and the boot instant is derived from two clocks
  // read one after the other: allow some slack, far below any error of unit or origin.
  constexpr std::uint64_t kSlackMs = 250;
  EXPECT_GE(info->started_unix_ms + kSlackMs, before);
  EXPECT_LE(info->started_unix_ms, after + kSlackMs);
  EXPECT_NE(process_info(::getpid())->session, pid);
  terminate_and_reap(pid, GroupWait::Group);
}

}  // namespace
}  // namespace qor::process
