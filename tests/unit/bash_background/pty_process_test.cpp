// The pseudo-terminal child: the shell it runs, starts that fail after the child exists, and
// writes into a terminal whose program does not read, or queries while it floods its output.
#include "bash_background/pty_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bash_background/task_test_support.h"
#include "support/error.h"

namespace qor::bash_background::pty_process {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::group_members;
using test_support::read_all;

// Each test gets a directory named after the process and the test, so runs side by side do not
// meet. It is emptied before use too, in case an earlier run with the same process id left files
// behind.
class PtyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-pty-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The capture and exit paths are fixed, so tests can read t.pty and t.exit without keeping the
  // request. The wake sender is the one whose receiver the fixture holds.
  PtySpawnRequest request(std::string command) {
    PtySpawnRequest r;
    r.task_id = "bash-0000abcd";
    r.session_id = "s";
    r.command = std::move(command);
    r.capture_path = dir_ / "t.pty";
    r.exit_path = dir_ / "t.exit";
    r.workdir = dir_;
    r.wake = wake_tx_;
    return r;
  }

  fs::path dir_;
  std::pair<Sender<char>, Receiver<char>> channel_ = make_channel<char>();
  // It must stay below channel_: members are initialised in the order of their declaration, and
  // this one refers into the pair.
  Sender<char>& wake_tx_ = channel_.first;
};

TEST_F(PtyProcessTest, ShellChoiceSkipsWhatCannotRun) {
  const fs::path no_exec = dir_ / "noexec";
  std::ofstream(no_exec) << "#!/bin/sh\n";
  fs::permissions(no_exec, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path runnable = dir_ / "runnable";
  std::ofstream(runnable) << "#!/bin/sh\n";
  fs::permissions(runnable, fs::perms::owner_all);
  const fs::path link = dir_ / "link";
  fs::create_symlink(runnable, link);
  // Which shell is the fallback depends on the machine, so the answer for "no shell given" is
  // taken once and used as the expected value for the rejected choices.
  const std::string fallback = choose_shell(std::nullopt);
  EXPECT_TRUE(fallback == "/bin/bash" || fallback == "/bin/sh" || fallback == "/bin/zsh") << fallback;
  struct Case {
    std::optional<std::string> shell;
    std::string expected;
  };
  // A directory usually has execute bits and still cannot be a shell, so testing those bits alone
  // would not do. A link to a runnable file is accepted and returned as it was given, not
  // resolved.
  const Case cases[] = {
      {dir_.string(), fallback},       {no_exec.string(), fallback}, {"", fallback},
      {"/no/such/shell", fallback},    {runnable.string(), runnable.string()},
      {link.string(), link.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_shell(c.shell), c.expected) << c.shell.value_or("(unset)");
}

TEST_F(PtyProcessTest, RunsTheCommandAndWakesOnceBothThreadsEnd) {
  // The format prints an x for each argument and cuts the argument itself to zero characters,
  // which gives an unbroken run of 20000.
  auto r = request("printf 'x%.0s' $(seq 20000); echo; echo \"$EXTRA\"; exit 7");
  r.env = {{"EXTRA", "from-request"}};
  auto handle = spawn_pty(r);
  ASSERT_TRUE(handle) << handle.error();
  // Both flags are needed: the child can have exited while its last output is still being read,
  // and the capture file is complete only once the reader is done.
  ASSERT_TRUE(eventually([&] { return handle->exited->load() && handle->reader_done->load(); }));
  EXPECT_EQ(read_all(r.exit_path), "7");
  const std::string out = read_all(r.capture_path);
  EXPECT_NE(out.find(std::string(20000, 'x')), std::string::npos);
  EXPECT_NE(out.find("from-request"), std::string::npos);
  std::optional<char> message;
  // Exactly one wake is expected although two threads end. The second receive may report either an
  // empty or a closed channel, so it is only checked for not bringing a value.
  EXPECT_EQ(channel_.second.try_recv(message), RecvStatus::Value);
  EXPECT_NE(channel_.second.try_recv(message), RecvStatus::Value);
}

// Live processes whose environment holds `entry`, and our own unreaped children.
std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    // Entries in environ end in a NUL byte, and including it stops a value from matching the start
    // of a longer one. A zombie's environ reads as empty, so ended but unreaped children need the
    // separate search below.
    const std::string env = read_all(e.path() / "environ");
    if (env.find(entry + '\0') != std::string::npos) out.push_back(pid);
  }
  return out;
}
std::vector<pid_t> our_zombies() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = read_all(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last: in `42 (a) b) Z 7` the state is Z and the parent 7. A
    // process that vanished since the listing gives no parenthesis and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
      out.push_back(pid);
  }
  return out;
}

TEST_F(PtyProcessTest, AStartThatFailsAfterTheChildExistsLeavesNoProcess) {
  for (StartFault fault : {StartFault::CloneReader, StartFault::TakeWriter}) {
    // The process id and the fault number make the mark unique to this run and this round.
    // Descendants inherit the environment, so it finds them whatever process group they are in.
    const std::string mark = "QOR_PTY_FAULT_MARK=" + std::to_string(::getpid()) + std::to_string(int(fault));
    // Two processes are started, one in the background and one in the shell's place, so ending
    // only the direct child would leave a sleep behind.
    auto r = request("sleep 300 & exec sleep 300");
    r.env = {{mark.substr(0, mark.find('=')), mark.substr(mark.find('=') + 1)}};
    r.fault_for_test = fault;
    auto handle = spawn_pty(r);
    ASSERT_FALSE(handle);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(handle.error().rfind(fault == StartFault::CloneReader ? "clone PTY reader failed: "
                                                                    : "take PTY writer failed: ",
                                   0),
              0u)
        << handle.error();
    // Checked at once, without waiting: the direct child must already be reaped when the failed
    // start returns. The background sleep is not our child, so its end may come a little later and
    // is polled for.
    EXPECT_TRUE(our_zombies().empty());
    EXPECT_TRUE(eventually([&] { return carrying(mark).empty(); }));
  }
}

TEST_F(PtyProcessTest, AStartFailureOfTheProgramIsReported) {
  auto r = request("true");
  // The command itself exists. What is missing is its working directory, and that is what the
  // ENOENT text in the error stands for.
  r.workdir = dir_ / "missing";
  auto handle = spawn_pty(r);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "spawn PTY command failed: " + error::os_error_text(ENOENT));
}

TEST_F(PtyProcessTest, WritingToAProgramThatNeverReadsGivesUpAtTheDeadline) {
  // Raw mode: a terminal in line mode drops what overflows its line instead of holding it.
  auto handle = spawn_pty(request("stty raw -echo; echo ready; exec sleep 300"));
  ASSERT_TRUE(handle) << handle.error();
  // The word is printed after stty has run, so once it shows up the terminal is in raw mode and
  // the write below cannot come too early.
  ASSERT_TRUE(eventually([&] { return read_all(dir_ / "t.pty").find("ready") != std::string::npos; }));
  // One mebibyte is far more than a terminal queues for a program that does not read, so the write
  // stalls and has to end at its deadline.
  const auto written = write_input(*handle->writer, std::string(1 << 20, 'a'), std::chrono::milliseconds(300));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("failed to write to PTY: timed out after 300 ms", 0), 0u) << written.error();
  // The flag is set before the kill, so that it is already visible when the end of the child is
  // recorded; the exit file is then expected to say "killed" rather than hold a code.
  handle->kill_requested->store(true);
  handle->killer->kill();
  ASSERT_TRUE(eventually([&] { return handle->exited->load(); }));
  EXPECT_EQ(read_all(dir_ / "t.exit"), "killed");
  // The child's pid serves as the group id here, so this also finds processes that the shell had
  // started.
  EXPECT_TRUE(group_members(static_cast<pid_t>(*handle->pid)).empty());
}

TEST_F(PtyProcessTest, AProgramThatQueriesWhileFloodingFinishesWhileWeWrite) {
  // It floods its output with queries in between and reads its input only after each round, so
  // a writer that held the lock while waiting would keep the reader from draining it.
  const fs::path script = dir_ / "flood.py";
  // Each of the 40 rounds writes 64 KiB and a cursor position query, about 2.5 MiB in all, then
  // reads until the input has been quiet for 50 ms. Raw mode lets the input through without
  // waiting for line ends.
  std::ofstream(script) << "import os, select, sys, tty\n"
                           "fd = sys.stdin.fileno()\n"
                           "tty.setraw(fd)\n"
                           "for i in range(40):\n"
                           "    os.write(1, b'y' * 65536 + b'\\x1b[6n')\n"
                           "    while select.select([fd], [], [], 0.05)[0]:\n"
                           "        os.read(fd, 65536)\n"
                           "os.write(1, b'DONE')\n";
  auto handle = spawn_pty(request("exec /usr/bin/python3 " + script.string()));
  ASSERT_TRUE(handle) << handle.error();
  // The result is not judged yet, since the program may end before it has taken the whole
  // mebibyte. The long deadline is there so that only a real standstill runs into it.
  const auto written = write_input(*handle->writer, std::string(1 << 20, 'a'), std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return handle->exited->load() && handle->reader_done->load(); }));
  EXPECT_EQ(read_all(dir_ / "t.exit"), "0");
  const std::string out = read_all(dir_ / "t.pty");
  // The last bytes written must also be the last captured, which shows that the reader drained the
  // terminal to its end.
  EXPECT_EQ(out.substr(out.size() - 4), "DONE");
  // Either all of it went in, or the program ended first and the terminal refused the rest.
  if (!written) {
    EXPECT_EQ(written.error().rfind("failed to write to PTY: ", 0), 0u);
  }
}

TEST(PtyCursorQuery, FoundOnlyWhole) {
  // The first of two queries is reported, by the offset of its escape character: 2, after "ab". A
  // query cut off at the end, or one without the escape character, gives nothing.
  EXPECT_EQ(find_cursor_query("ab\x1b[6ncd\x1b[6n"), 2u);
  EXPECT_EQ(find_cursor_query("\x1b[6"), std::nullopt);
  EXPECT_EQ(find_cursor_query("[6n"), std::nullopt);
}

}  // namespace
}  // namespace qor::bash_background::pty_process
