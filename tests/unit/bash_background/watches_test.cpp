// Output watches over a capture file that the test appends to between scans: what is new, what
// was seen, byte offsets past invalid bytes and characters cut by the carry, reads in windows,
// and the frames. Then the whole path through the registry with a real pseudo-terminal task.
#include "bash_background/watches.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bash_background/registry.h"
#include "task_test_support.h"
#include "temp_dir.h"

namespace qor::bash_background::watches {
namespace {
namespace fs = std::filesystem;
using test_support::eventually;

constexpr const char* kTask = "bash-0000beef";
constexpr const char* kKey = "bash-0000beef:pty";

struct Capture {
  test::TempDir dir;
  fs::path path = dir / "t.pty";
  WatchRegistry reg;

  void append(std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string watch(WatchMatcher matcher, bool once = true) {
    auto id = add_watch(reg, kTask, std::move(matcher), once);
    EXPECT_TRUE(id);
    init_scan_offset(reg, kKey, path);
    return id ? *id : std::string();
  }
  std::vector<WatchMatch> scan() { return scan_task_output(reg, kKey, kTask, path); }
};

WatchMatcher regex(std::string_view p) { return *compile_watch_regex(p); }

struct Seen {
  std::string watch_id;
  std::string text;
  std::uint64_t offset;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> seen(const std::vector<WatchMatch>& ms) {
  std::vector<Seen> out;
  for (const auto& m : ms) out.push_back({m.watch_id, m.match_text, m.match_offset});
  return out;
}
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.watch_id << ", " << s.text << ", " << s.offset << "}";
}

TEST(Watches, EdgeCases) {
  // Two scans over one file: before the watch, between the scans, after the second scan.
  struct Case {
    const char* what;
    WatchMatcher matcher;
    bool once;
    std::string before, first, second;
    std::vector<Seen> first_seen, second_seen;
  };
  const std::string w = "watch-00000001";
  const std::vector<Case> cases = {
      {"output before the watch is not tested", std::string("ready"), true, "ready\n", "", "ready", {}, {{w, "ready", 6}}},
      {"once reports its first match and is gone", std::string("ok"), true, "", "ok ok", "ok", {{w, "ok", 0}}, {}},
      {"not once reports at most one per scan", std::string("err"), false, "", "err err", "err", {{w, "err", 0}},
       {{w, "err", 7}}},
      {"a literal split between scans is found once at its start", std::string("ready"), true, "xx", "rea", "dy", {},
       {{w, "ready", 2}}},
      {"an empty literal never matches", std::string(""), true, "", "abc", "def", {}, {}},
      {"^ matches at every line start", regex("^bar"), true, "", "foo bar\nbar", "", {{w, "bar", 8}}, {}},
      {"a regex reports what it matched", regex("v[0-9]+"), true, "", "version v12 up", "", {{w, "v12", 8}}, {}},
      {"offsets past an invalid byte are file bytes", std::string("ready"), false, "", "\xFF" "ready", "\xFE" "ready",
       {{w, "ready", 1}}, {{w, "ready", 7}}},
      {"a regex past an invalid byte too", regex("re.dy"), false, "", "\xFF\xFF" "ready", "\xFF" "rexdy",
       {{w, "ready", 2}}, {{w, "rexdy", 8}}},
      {"a match within the carry is not reported again", regex("a+b"), false, "", "aab", "c", {{w, "aab", 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    cap.append(c.before);
    cap.watch(c.matcher, c.once);
    cap.append(c.first);
    EXPECT_EQ(seen(cap.scan()), c.first_seen);
    cap.append(c.second);
    EXPECT_EQ(seen(cap.scan()), c.second_seen);
  }
}

TEST(Watches, TheCarryStartsAtACharacterSoOffsetsStayInBytes) {
  const std::string e_acute = "\xC3\xA9";
  Capture cap;
  cap.watch(std::string(e_acute + "needle"), false);
  cap.watch(regex("éne+dle"), false);
  cap.watch(regex("é"), false);
  // 8,194 bytes: the last 8,192 begin inside an "é".
  std::string first = "x";
  for (int i = 0; i < 4095; ++i) first += e_acute;
  first += "y" + e_acute;
  cap.append(first);
  const auto one = cap.scan();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].match_offset, 1u);
  cap.append("needle");
  EXPECT_EQ(seen(cap.scan()), (std::vector<Seen>{{"watch-00000001", e_acute + "needle", 8192},
                                                 {"watch-00000002", e_acute + "needle", 8192}}));
  cap.append("more");
  EXPECT_TRUE(cap.scan().empty());
}

TEST(Watches, LargeAppendsAreReadInWindowsWithTheSameMatches) {
  Capture cap;
  cap.watch(std::string("BOUNDARY"), true);
  cap.watch(std::string("tick"), false);
  cap.watch(regex("^END$"), true);
  // "BOUNDARY" straddles the first 1 MiB window's end; "tick" is in every window.
  std::string big(3 * kScanWindowBytes, '.');
  const std::size_t at = kScanWindowBytes - 4;
  big.replace(at, 8, "BOUNDARY");
  for (std::size_t i = 10; i < big.size(); i += 100'000) big.replace(i, 4, "tick");
  big += "\nEND\n";
  cap.append(big);
  EXPECT_EQ(seen(cap.scan()), (std::vector<Seen>{{"watch-00000002", "tick", 10},
                                                 {"watch-00000001", "BOUNDARY", at},
                                                 {"watch-00000003", "END", big.size() - 4}}));
  EXPECT_EQ(cap.reg.offsets[kKey], big.size());
  EXPECT_LE(cap.reg.carries[kKey].size(), kCarryBytes);
  cap.append("tick");
  EXPECT_EQ(seen(cap.scan()), (std::vector<Seen>{{"watch-00000002", "tick", big.size()}}));
}

TEST(Watches, AWatchAddedAfterALongRunScansItInBoundedMemory) {
  Capture cap;
  {
    std::ofstream(cap.path).put('x');
  }
  fs::resize_file(cap.path, 200ull << 20);  // read back as zeros, without the disk
  cap.append("the end");
  ASSERT_TRUE(add_watch(cap.reg, kTask, std::string("the end"), true));
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  reset_scan_state(cap.reg, kKey);
  const auto found = cap.scan();
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].match_offset, 200ull << 20);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
}

TEST(Watches, AScanWithABudgetLeavesTheRestToTheNextAndSkipsWhatWasGivenBack) {
  Capture cap;
  {
    std::ofstream(cap.path).put('x');
  }
  fs::resize_file(cap.path, 2 * kScanWindowBytes);  // zeros, without the disk
  cap.append("first");
  fs::resize_file(cap.path, 4 * kScanWindowBytes);
  cap.append("second");
  cap.watch(std::string("first"), false);
  cap.watch(std::string("second"), false);
  reset_scan_state(cap.reg, kKey);
  auto scan = [&](std::uint64_t floor) {
    return seen(scan_without_lock(cap.reg, kKey, kTask, cap.path, kScanWindowBytes, floor));
  };
  for (std::uint64_t to : {kScanWindowBytes, 2 * kScanWindowBytes}) {
    EXPECT_TRUE(scan(0).empty());
    EXPECT_EQ(cap.reg.offsets[kKey], to);
  }
  EXPECT_EQ(scan(0), (std::vector<Seen>{{"watch-00000001", "first", 2 * kScanWindowBytes}}));
  // Bytes before the floor were given back: the scan goes on from there.
  EXPECT_EQ(scan(4 * kScanWindowBytes), (std::vector<Seen>{{"watch-00000002", "second", 4 * kScanWindowBytes}}));
  EXPECT_EQ(cap.reg.offsets[kKey], 4 * kScanWindowBytes + 6);
}

TEST(Watches, AScanRunWithoutTheLockKeepsItsOutcomeOnlyWhileTheKeyIsAsItWas) {
  struct Case {
    const char* what;
    std::function<void(WatchRegistry&)> meanwhile;
    bool kept;
    std::vector<Seen> reported;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](WatchRegistry&) {}, true, {{"watch-00000001", "hit", 0}, {"watch-00000002", "hit", 0}}},
      {"a watch was removed", [](WatchRegistry& r) { remove_watch(r, kTask, "watch-00000001"); }, true,
       {{"watch-00000002", "hit", 0}}},
      {"another scan went first", [](WatchRegistry& r) { (void)scan_task_output(r, kKey, kTask, "/nonexistent"); },
       false, {}},
      {"the key was reset", [](WatchRegistry& r) { reset_scan_state(r, kKey); }, false, {}},
      {"the task's watches ended", [](WatchRegistry& r) { remove_task_watches(r, kTask); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    cap.watch(std::string("hit"), false);
    cap.watch(std::string("hit"), true);
    cap.append("hit");
    auto plan = plan_scan(cap.reg, kKey, kTask, cap.path);
    ASSERT_TRUE(plan);
    ScanOutcome outcome = run_scan(*plan, std::nullopt, 0);
    EXPECT_EQ(outcome.matches.size(), 2u);
    c.meanwhile(cap.reg);
    std::vector<WatchMatch> kept;
    EXPECT_EQ(commit_scan(cap.reg, *plan, std::move(outcome), kept), c.kept);
    EXPECT_EQ(seen(kept), c.reported);
    if (c.kept) {
      EXPECT_EQ(cap.reg.offsets[kKey], 3u);
      EXPECT_EQ(cap.reg.active_watches[kTask].size(), c.reported.size() == 2 ? 1u : 0u);
    }
  }
}

TEST(Watches, LimitsRemovalAndMissingFiles) {
  Capture cap;
  for (int i = 0; i < 8; ++i) cap.watch(std::string("x"), i != 0);
  auto ninth = add_watch(cap.reg, kTask, std::string("y"), true);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, "too_many_watches");
  EXPECT_EQ(ninth.error().message, "Too many active watches on task bash-0000beef (max 8)");
  cap.append("x");
  EXPECT_EQ(cap.scan().size(), 8u);  // the once watches are gone
  EXPECT_EQ(cap.reg.active_watches[kTask].size(), 1u);
  EXPECT_TRUE(add_watch(cap.reg, kTask, std::string("y"), true));
  EXPECT_EQ(*add_watch(cap.reg, kTask, std::string("z"), true), "watch-0000000a");
  remove_watch(cap.reg, kTask, "watch-00000001");
  EXPECT_EQ(cap.reg.active_watches[kTask].size(), 2u);

  // Another task whose id extends this one keeps its state.
  cap.reg.offsets["bash-0000beef0:pty"] = 5;
  remove_task_watches(cap.reg, kTask);
  EXPECT_FALSE(cap.reg.active_watches.count(kTask));
  EXPECT_FALSE(cap.reg.offsets.count(kKey));
  EXPECT_TRUE(cap.reg.offsets.count("bash-0000beef0:pty"));
  EXPECT_EQ(find_task_watches(cap.reg, kTask).watched, false);

  // A file missing at the first watch is read from its start once it exists; one that shrank
  // below the offset reads nothing until it grows past it again.
  Capture missing;
  missing.watch(std::string("here"), false);
  EXPECT_TRUE(missing.scan().empty());
  missing.append("here");
  EXPECT_EQ(seen(missing.scan()), (std::vector<Seen>{{"watch-00000001", "here", 0}}));
  fs::resize_file(missing.path, 0);
  missing.append("here");
  EXPECT_TRUE(missing.scan().empty());
  missing.append("here");
  EXPECT_EQ(seen(missing.scan()), (std::vector<Seen>{{"watch-00000001", "here", 4}}));
}

TEST(Watches, ContextDropsCarriageReturnsAndKeepsItsReach) {
  Capture cap;
  cap.watch(std::string("HIT"));
  cap.append(std::string(150, 'a') + "\r\nHIT\r\n" + std::string(600, 'b'));
  const auto m = cap.scan();
  ASSERT_EQ(m.size(), 1u);
  // 101 characters before the match (CR LF among them), 500 after.
  EXPECT_EQ(m[0].context, std::string(99, 'a') + "\nHIT\n" + std::string(498, 'b'));
}

TEST(Watches, Frames) {
  const auto f = to_frame(pattern_match_frame("s1", {"watch-00000001", kTask, "ok", "ctx", 7, false}));
  EXPECT_EQ(f.line.substr(0, f.line.find_last_not_of("\n") + 1),
            R"({"type":"bash_pattern_match","task_id":"bash-0000beef","session_id":"s1","watch_id":"watch-00000001",)"
            R"("match_text":"ok","match_offset":7,"context":"ctx","once":false,"reason":"pattern_match"})");
  struct Case {
    BgTaskStatus status;
    std::optional<std::int32_t> code;
    std::string preview;
    std::string text, context;
  };
  const Case cases[] = {
      {BgTaskStatus::Killed, std::nullopt, "", "exited (killed)", "task bash-0000beef exited (killed)"},
      {BgTaskStatus::TimedOut, 124, "", "exited (timed out)", "task bash-0000beef exited (timed out)"},
      {BgTaskStatus::Failed, 3, "out\n  \n", "exited (exit 3)", "task bash-0000beef exited (exit 3)\nout"},
      {BgTaskStatus::Failed, std::nullopt, " \n", "exited (failed)", "task bash-0000beef exited (failed)"},
  };
  for (const auto& c : cases) {
    BgCompletion done;
    done.task_id = kTask;
    done.session_id = "s1";
    done.status = c.status;
    done.exit_code = c.code;
    done.output_preview = c.preview;
    const auto frame = task_exit_frame(done);
    EXPECT_EQ(frame.match_text, c.text);
    EXPECT_EQ(frame.context, c.context);
    EXPECT_EQ(frame.watch_id, "exit");
    EXPECT_TRUE(frame.once);
    EXPECT_EQ(frame.match_offset, 0u);
    EXPECT_EQ(frame.reason, "task_exit");
  }
}

TEST(Watches, AWatchedTaskThatNeverMatchedGetsOneEndFrameUnlessReplayed) {
  for (bool replayed : {false, true}) {
    Capture cap;
    cap.watch(std::string("never"));
    cap.watch(std::string(""));
    BgCompletion done;
    done.task_id = kTask;
    done.status = BgTaskStatus::Completed;
    done.exit_code = 0;
    std::vector<BashPatternMatchFrame> sent;
    end_task_watches(cap.reg, done, replayed, [&](BashPatternMatchFrame f) { sent.push_back(f); });
    ASSERT_EQ(sent.size(), replayed ? 0u : 1u);
    if (!replayed) {
      EXPECT_EQ(sent[0].match_text, "exited (exit 0)");
    }
    EXPECT_TRUE(cap.reg.active_watches.empty() && cap.reg.offsets.empty() && cap.reg.watched_tasks.empty());
  }
}

// A watch added to a task that has just ended races the task's completion step: whichever of the
// two takes the task's watch state tells the end, and the other stays quiet.
TEST(Watches, TheEndOfATaskIsToldOnceWhenALateWatchMeetsTheCompletionStep) {
  BgCompletion done;
  done.task_id = kTask;
  done.status = BgTaskStatus::Failed;
  done.exit_code = 3;
  for (bool step_first : {true, false}) {
    SCOPED_TRACE(step_first ? "completion step first" : "late watch first");
    Capture cap;
    cap.watch(std::string("never"));
    std::vector<BashPatternMatchFrame> sent;
    auto step = [&] {
      return end_task_watches(cap.reg, done, false, [&](BashPatternMatchFrame f) { sent.push_back(f); });
    };
    if (step_first) {
      EXPECT_TRUE(step());
      EXPECT_FALSE(claim_task_end(cap.reg, kTask));
      EXPECT_EQ(sent.size(), 1u);
    } else {
      EXPECT_TRUE(claim_task_end(cap.reg, kTask));
      // Told by the watch: the step neither sends nor lets the completion be queued.
      EXPECT_TRUE(step());
      EXPECT_TRUE(sent.empty());
      // Only once: a later step is back to "no watches".
      EXPECT_FALSE(step());
    }
    EXPECT_TRUE(cap.reg.active_watches.empty() && cap.reg.watched_tasks.empty() && cap.reg.told_ends.empty());
  }
  // A task gone before any step came forgets the note.
  Capture cap;
  cap.watch(std::string("never"));
  ASSERT_TRUE(claim_task_end(cap.reg, kTask));
  forget_task(cap.reg, kTask);
  EXPECT_TRUE(cap.reg.told_ends.empty());
}

// Through the registry: a watch on a live pseudo-terminal task, then one added after it ended.
TEST(Watches, RegistryReportsMatchesAndTheEndOfAnEndedTask) {
  test::TempDir dir;
  auto slot = std::make_shared<bridge::FrameSinkSlot>();
  std::mutex mu;
  std::vector<nlohmann::json> frames;
  slot->install([&](bridge::PushFrame f) {
    std::lock_guard lk(mu);
    frames.push_back(nlohmann::json::parse(f.line));
  });
  auto registry = std::make_shared<BgTaskRegistry>(slot);
  SpawnSettings settings;
  settings.background_enabled = true;
  settings.storage_root = dir / "store";
  settings.project_root = dir.path();
  SpawnRequest req;
  req.pty = true;
  req.command = "read line; echo got-$line; exit 4";
  auto spawned = registry->spawn(req, settings);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const std::string id = spawned->task_id;
  // The pattern as the agent wrote it, without the flags put around it.
  EXPECT_EQ(registry->add_output_watch(id, std::nullopt, std::string("x("), true).error().message,
            "bash_notify: invalid regex: missing ): x(");
  EXPECT_EQ(registry->add_output_watch(id, std::nullopt, std::nullopt, true).error().message,
            "bash_notify: missing pattern or regex");
  EXPECT_EQ(registry->add_output_watch("bash-ffffffff", std::string("x"), std::nullopt, true).error().message,
            "task_not_found");
  auto watch = registry->add_output_watch(id, std::string("got-hello"), std::nullopt, true);
  ASSERT_TRUE(watch);
  auto task = registry->get(id);
  {
    std::lock_guard lk(task->mu);
    auto& pty = std::get<PtyChild>(task->child);
    ASSERT_TRUE(pty_process::write_input(*pty->writer, "hello\n"));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(task->mu);
    return is_terminal(task->metadata.status);
  }));
  registry->poll_task_watches(task);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !frames.empty();
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["watch_id"], *watch);
    EXPECT_EQ(frames[0]["reason"], "pattern_match");
    frames.clear();
  }
  // The completion's watch step: a task whose watch matched gets no end frame; its state goes.
  BgCompletion done;
  done.task_id = id;
  done.status = BgTaskStatus::Failed;
  done.exit_code = 4;
  std::vector<BashPatternMatchFrame> end_frames;
  end_task_watches(registry->watch_registry(), done, false, [&](BashPatternMatchFrame f) { end_frames.push_back(f); });
  EXPECT_TRUE(end_frames.empty());
  EXPECT_FALSE(find_task_watches(registry->watch_registry(), id).watched);
  // Ended: the whole output is scanned at once, and with no match the task's end is reported.
  auto late = registry->add_output_watch(id, std::string("never printed"), std::nullopt, true);
  ASSERT_TRUE(late);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["watch_id"], "exit");
    EXPECT_EQ(frames[0]["match_text"], "exited (exit 4)");
  }
  EXPECT_FALSE(find_task_watches(registry->watch_registry(), id).watched);
  registry->shutdown();
}

// Whether the thread is waiting in an open call, by its system call number in /proc.
bool waits_in_open(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_openat;
}

// Reading a capture holds no lock that the steering commands need: here the read waits on a
// pipe nobody writes to, for as long as the test likes.
TEST(Watches, AScanHoldsNoLockWhileItReads) {
  test::TempDir dir;
  auto registry = std::make_shared<BgTaskRegistry>();
  SpawnSettings settings;
  settings.storage_root = dir / "store";
  settings.project_root = dir.path();
  SpawnRequest req;
  req.command = "sleep 300";
  auto spawned = registry->spawn(req, settings);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const std::string id = spawned->task_id;
  const auto task = registry->get(id);
  const auto watch = registry->add_output_watch(id, std::string("never"), std::nullopt, true);
  ASSERT_TRUE(watch);
  const fs::path capture = task->paths.stdout;
  fs::remove(capture);
  ASSERT_EQ(::mkfifo(capture.c_str(), 0600), 0);

  std::atomic<pid_t> tid{0};
  std::thread scanner([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    registry->poll_task_watches(task);
  });
  const bool waiting = eventually([&] { return tid != 0 && waits_in_open(tid); });
  bool lock_free = false;
  if (waiting) {
    std::unique_lock lk(registry->watch_registry().mu, std::try_to_lock);
    lock_free = lk.owns_lock();
  }
  // A reader and writer at once lets every open of the pipe through, the watchdog's too.
  const int fd = ::open(capture.c_str(), O_RDWR | O_CLOEXEC);
  scanner.join();
  registry->remove_output_watch(id, *watch);
  fs::remove(capture);
  ::close(fd);
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(lock_free);
  (void)registry->kill_task(id, "__default__", KillReason::Killed);
  registry->shutdown();
}

}  // namespace
}  // namespace qor::bash_background::watches
