// Tool lookup (search order, the 60 s cache of hits and misses) and the tool runner's outcomes:
// exit statuses, time-outs that kill the group, a descendant holding the pipe, the output cap,
// lossy decoding, and start failures with the system's texts.

#include "format/tool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_test_support.h"
#include "format/format_test_support.h"

namespace qor::format {
namespace {

using qor::test::ScopedEnv;
using qor::test::TempDir;
using qor::test::write_script;
using qor::test::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once `pid` is gone or a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = qor::test::read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ToolLookup, SearchOrder) {
  TempDir dir;
  const fs::path root = dir / "proj";
  const fs::path bin1 = dir / "bin1", bin2 = dir / "bin2", home = dir / "home";
  // A project-local entry counts whatever it is: a non-executable file, even a directory.
  write_text(root / "node_modules/.bin/localfile", "not executable");
  fs::create_directories(root / "node_modules/.bin/localdir");
  write_script(root / "node_modules/.bin/both", "");
  write_script(bin1 / "both", "");
  // Only the root's own node_modules is consulted.
  write_script(root / "packages/web/node_modules/.bin/nested", "");
  // A non-executable file on PATH is passed over for a later executable one.
  write_script(bin1 / "pathtool", "", 0644);
  write_script(bin2 / "pathtool", "");
  write_script(home / ".local/bin/hometool", "");

  ScopedEnv path("PATH", "::" + (dir / "missing").string() + ":" + bin1.string() + ":" + bin2.string());
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv well_known("QOR_DISABLE_WELL_KNOWN_LOOKUP", std::nullopt);

  struct Case {
    const char* tool;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"localfile", root / "node_modules/.bin/localfile"},
      {"localdir", root / "node_modules/.bin/localdir"},
      {"both", root / "node_modules/.bin/both"},
      {"nested", std::nullopt},
      {"pathtool", bin2 / "pathtool"},
      {"hometool", home / ".local/bin/hometool"},
      {"qor-no-such-tool-anywhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_binary(c.tool, root), c.want) << c.tool;

  // Without a project root the project-local step is skipped.
  EXPECT_EQ(resolve_tool_binary("both", std::nullopt), bin1 / "both");
}

TEST(ToolLookup, WellKnownDirectoriesCanBeSwitchedOffAndNeedHome) {
  TempDir dir;
  write_script(dir / "home/go/bin/gotool", "");
  ScopedEnv path("PATH", (dir / "empty").string());
  {
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", std::nullopt);
    EXPECT_EQ(resolve_tool_binary("gotool", std::nullopt), dir / "home/go/bin/gotool");
  }
  {
    // Set to the empty string still counts as set.
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "");
    EXPECT_EQ(resolve_tool_binary("gotool", std::nullopt), std::nullopt);
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", std::nullopt);
    EXPECT_EQ(resolve_tool_binary("gotool", std::nullopt), std::nullopt);
  }
}

TEST(ToolLookup, CacheRemembersHitsAndMissesPerRoot) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  write_script(a / "node_modules/.bin/qor-cache-probe-tool", "");
  ScopedEnv path("PATH", (dir / "empty").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");

  auto hit = resolve_tool_cached("qor-cache-probe-tool", a);
  EXPECT_EQ(hit, a / "node_modules/.bin/qor-cache-probe-tool");
  EXPECT_EQ(resolve_tool_cached("qor-cache-probe-tool", b), std::nullopt);

  // Swap the file system under the cache: both answers stand until they are a minute old.
  fs::remove(a / "node_modules/.bin/qor-cache-probe-tool");
  write_script(b / "node_modules/.bin/qor-cache-probe-tool", "");
  EXPECT_EQ(resolve_tool_cached("qor-cache-probe-tool", a), hit);
  EXPECT_EQ(resolve_tool_cached("qor-cache-probe-tool", b), std::nullopt);
  // The uncached lookup sees the change at once.
  EXPECT_EQ(resolve_tool_binary("qor-cache-probe-tool", b), b / "node_modules/.bin/qor-cache-probe-tool");
}

tl::expected<ToolOutput, ToolError> run_script(const fs::path& script, std::uint32_t secs = 30,
                                               const std::optional<fs::path>& root = std::nullopt) {
  auto proc = spawn_tool(script.string(), {}, root);
  if (!proc) return tl::unexpected(proc.error());
  return run_with_timeout(std::move(*proc), script.string(), secs);
}

TEST(ToolRunner, FinishedToolsGiveTheirStatusAndOutput) {
  TempDir dir;
  struct Case {
    const char* body;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo formatted", 0, "formatted\n", ""},
      {"echo warn >&2; exit 0", 0, "", "warn\n"},
      {"echo 'No files were processed' >&2; exit 1", 1 << 8, "", "No files were processed\n"},
      {"exit 2", 2 << 8, "", ""},
      {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b", ""},
      // Standard input is the null device, never the bridge's request stream.
      {"cat; echo eof", 0, "eof\n", ""},
      {"kill -TERM $$", SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto out = run_script(write_script(dir / "tool", c.body));
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(out->status, c.status) << c.body;
    EXPECT_EQ(out->exited_zero(), c.status == 0) << c.body;
    EXPECT_EQ(out->stdout_text, c.out) << c.body;
    EXPECT_EQ(out->stderr_text, c.err) << c.body;
    EXPECT_FALSE(out->truncated) << c.body;
  }
}

TEST(ToolRunner, RunsInTheProjectRootInANewSession) {
  TempDir dir;
  // /proc/<pid>/stat field 6 is the session id; a session leader's equals its pid.
  auto out = run_script(write_script(dir / "tool", "echo \"$(pwd) $$ $(awk '{print $6}' /proc/$$/stat)\""), 30,
                        dir.path());
  ASSERT_TRUE(out);
  std::istringstream fields(out->stdout_text);
  std::string cwd, pid, sid;
  fields >> cwd >> pid >> sid;
  EXPECT_EQ(cwd, dir.path().string());
  EXPECT_EQ(sid, pid);
}

TEST(ToolRunner, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  auto script = write_script(dir / "slow", "sleep 300 & echo $! > " + pid_file.string() + "; wait");
  auto out = run_script(script, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ToolError::Kind::Timeout);
  EXPECT_EQ(out.error().tool, script.string());
  EXPECT_EQ(out.error().timeout_secs, 1u);
  pid_t grandchild = std::stoi(qor::test::read_text(pid_file));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ToolRunner, DescendantHoldingThePipeIsBoundedByTheDeadline) {
  // The tool exits at once, but a background child keeps its stdout open for five minutes. The
  // runner must come back by the deadline with the tool's own result, and take the child down.
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  auto script = write_script(dir / "leaky", "sleep 300 & echo $! > " + pid_file.string() + "; echo done; exit 0");
  auto out = run_script(script, 1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->exited_zero());
  EXPECT_EQ(out->stdout_text, "done\n");
  EXPECT_TRUE(process_gone(std::stoi(qor::test::read_text(pid_file))));
}

TEST(ToolRunner, DescendantsOfAFinishedToolThatReleasedThePipesAreLeftAlone) {
  TempDir dir;
  const fs::path pid_file = dir / "daemon.pid";
  auto script = write_script(dir / "daemonising", "sleep 300 >/dev/null 2>&1 & echo $! > " + pid_file.string());
  auto out = run_script(script, 30);
  ASSERT_TRUE(out);
  pid_t daemon = std::stoi(qor::test::read_text(pid_file));
  EXPECT_EQ(::kill(daemon, 0), 0) << "a finished tool's detached child was killed";
  ::kill(daemon, SIGKILL);
}

TEST(ToolRunner, OutputIsCappedAt16MiBWithoutHanging) {
  TempDir dir;
  auto out = run_script(write_script(dir / "chatty", "head -c 20971520 /dev/zero | tr '\\0' a; echo tail >&2"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), kToolOutputCap);
  EXPECT_EQ(out->stdout_text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(out->stderr_text, "tail\n");
  EXPECT_TRUE(out->truncated);
  EXPECT_TRUE(out->exited_zero());
}

TEST(ToolRunner, StartFailures) {
  TempDir dir;
  auto missing = spawn_tool((dir / "absent").string(), {"x"}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ToolError::Kind::NotFound);
  EXPECT_EQ(missing.error().tool, (dir / "absent").string());

  auto no_exec = write_script(dir / "noexec", "exit 0", 0644);
  auto denied = spawn_tool(no_exec.string(), {}, std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ToolError::Kind::Failed);
  EXPECT_EQ(denied.error().tool, no_exec.string());
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
}

TEST(ToolRunner, ReadPipeCappedKeepsTheFirstBytesAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i) (void)!::write(fd, chunk.data(), chunk.size());
    (void)!::write(fd, "\xff", 1);
    ::close(fd);
  });
  auto got = read_pipe_capped(fds[0]);
  writer.join();
  EXPECT_EQ(got.text.size(), kToolOutputCap);
  EXPECT_TRUE(got.truncated);
}

}  // namespace
}  // namespace qor::format
