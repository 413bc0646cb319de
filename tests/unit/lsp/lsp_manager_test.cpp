// ChildRegistry::kill_all, which the signal thread calls before the process exits: every
// registered language-server process group gets SIGKILL, and the count reports only the kills that
// reached a live group (the "killed {} LSP child process(es)" line depends on it).

#include "lsp/manager.h"
#include "quiet_fork.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qor::lsp::manager {
namespace {

// A `sleep` leading its own process group, like a spawned language server.
pid_t spawn_group_leader() {
  pid_t pid = qor::test::fork_when_quiet();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also from the parent, so the group exists before kill_all
  return pid;
}

TEST(ChildRegistry, KillAllCountsOnlyLiveGroups) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = spawn_group_leader();
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // The first one has already exited (and been reaped) when the signal arrives.
  ::kill(pids[0], SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pids[0], &status, 0), pids[0]);

  ChildRegistry registry;
  for (pid_t pid : pids) registry.register_pid(pid);
  EXPECT_EQ(registry.kill_all(), 2u);

  for (std::size_t i = 1; i < pids.size(); ++i) {
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "pid " << pids[i];
  }
}

TEST(ChildRegistry, UnregisteredAndEmptyKillNothing) {
  pid_t pid = spawn_group_leader();
  ASSERT_GT(pid, 0);
  ChildRegistry registry;
  EXPECT_EQ(registry.kill_all(), 0u);
  registry.register_pid(pid);
  registry.unregister(pid);
  EXPECT_EQ(registry.kill_all(), 0u);

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);  // only our own kill ended it
}

}  // namespace
}  // namespace qor::lsp::manager
