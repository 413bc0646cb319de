// The child-process runner: exit statuses, both pipes drained at once, the deadline killing the
// whole process group, nothing of a finished helper left behind, and spawn failures as values.

#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bridge_test_support.h"

namespace qor::process {
namespace {

using qor::test::process_gone;

using namespace std::chrono_literals;

Options within(std::chrono::milliseconds timeout) {
  Options o;
  o.timeout = timeout;
  return o;
}

struct ExitCase {
  const char* script;
  std::optional<int> code;
  int signal;
  std::string out;
  std::string err;
};

TEST(ProcessRun, ReportsExitStatusAndBothStreams) {
  const ExitCase cases[] = {
      {"exit 0", 0, 0, "", ""},
      {"echo hi; echo oops >&2; exit 3", 3, 0, "hi\n", "oops\n"},
      {"printf 'a\\0b'", 0, 0, std::string("a\0b", 3), ""},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run("sh", {"-c", c.script});
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->term_signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(ProcessRun, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Fills stderr far beyond a pipe's buffer before writing a byte to stdout: a runner that read
  // the streams one after the other would hang here.
  auto r = run("sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero; head -c 1000 /dev/zero >&2"},
               within(60s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 2500000u);
  EXPECT_EQ(r->err.size(), 3001000u);
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
  // The shell prints its background child's id, then waits forever with it.
  auto r = run("sh", {"-c", "sleep 300 & echo $!; wait"}, within(500ms));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->term_signal, SIGKILL);
  pid_t child = std::stoi(r->out);
  EXPECT_TRUE(process_gone(child)) << "grandchild " << child << " survived";
}

TEST(ProcessRun, LeftoversOfAFinishedChildAreKilled) {
  // The shell exits at once, leaving a background child that still holds the output pipe.
  auto r = run("sh", {"-c", "sleep 300 & echo $!"}, within(60s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(process_gone(std::stoi(r->out)));
}

TEST(ProcessRun, StdinIsEmptyUnlessTextIsGiven) {
  auto empty = run("cat", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->exit_code, 0);
  EXPECT_EQ(empty->out, "");

  std::string big(1 << 20, 'x');
  Options feed;
  feed.stdin_text = big;
  auto fed = run("cat", {}, feed);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->out, big);
}

TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  ::setenv("QOR_PROCESS_TEST_DROP", "1", 1);
  Options o;
  o.cwd = "/";
  o.env = {{"QOR_PROCESS_TEST_X", "set"}};
  o.env_remove = {"QOR_PROCESS_TEST_DROP"};
  auto r = run("sh", {"-c", "pwd; echo \"$QOR_PROCESS_TEST_X\"; echo \"${QOR_PROCESS_TEST_DROP:-gone}\""}, o);
  ::unsetenv("QOR_PROCESS_TEST_DROP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/\nset\ngone\n");
}

TEST(ProcessRun, SpawnFailuresAreValues) {
  auto missing = run("qor-no-such-program-xyz", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message.rfind("failed to spawn qor-no-such-program-xyz: ", 0), 0u);

  Options bad;
  bad.cwd = "/nonexistent/qor/dir";
  auto bad_cwd = run("true", {}, bad);
  EXPECT_FALSE(bad_cwd);
}

TEST(ProcessRun, ChildDoesNotInheritIgnoredSigpipe) {
  ::signal(SIGPIPE, SIG_IGN);
  // `yes` dies of SIGPIPE when `head` stops reading; with SIGPIPE ignored it would loop on EPIPE
  // errors instead and print a complaint.
  auto r = run("sh", {"-c", "yes | head -c 10 >/dev/null; echo done"}, within(60s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace qor::process
