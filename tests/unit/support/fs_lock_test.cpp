/*
 * Exercises a lock that is a small JSON file naming its holder's process id and host, with the
 * times of creation and last heartbeat. The tests go from the text form of that metadata to what a
 * waiter does with a file it finds, then to release, the heartbeat thread and the same lock
 * between processes. Many of them plant or overwrite the lock file by hand, so that acquire,
 * release or the heartbeat must judge content the test chose. Captured log lines then tell which
 * path was taken where the outcome alone would not.
 */
#include "support/fs_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "storage_test_support.h"
#include "support/wall_clock.h"
#include "quiet_fork.h"

namespace qor::fs_lock {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fast options for tests whose subject is not the timing itself.
constexpr FsLockOptions kFast{.heartbeat_ms = 5000, .stale_ms = 15000, .long_hold_warn_ms = 600000, .poll_ms = 10};

// The pid is wider than the metadata's own field so that out-of-range holders can be written. The
// host goes in unescaped, so it must not contain quotes or backslashes.
std::string lock_text(std::int64_t pid, std::string_view host, std::uint64_t created, std::uint64_t heartbeat) {
  return fmt::format("{{\"pid\":{},\"hostname\":\"{}\",\"created_at_ms\":{},\"heartbeat_at_ms\":{}}}\n", pid, host,
                     created, heartbeat);
}

// A held lock that the test can drop early by resetting the optional.
std::optional<FsLock> hold(const std::filesystem::path& path) {
  auto got = FsLock::acquire(path, 1s, kFast);
  // A failure comes back as nullopt without its reason, so callers assert on the result before
  // they rely on the lock.
  if (!got) return std::nullopt;
  return std::optional<FsLock>(std::move(*got));
}

// A process id that belonged to a process that has exited (and was reaped).
pid_t dead_pid() {
  pid_t child = qor::test::fork_when_quiet();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait above matters: an unreaped child would remain as a zombie and its id would still be
  // in use.
  return child;
}

TEST(LockMetadataForm, WritesCompactJsonInFieldOrderWithLineFeed) {
  // The quotes in the host test the escaping, and the two times differ so that swapped fields
  // would show.
  LockMetadata md{42, "host \"a\"", 1700000000000, 1700000000123};
  EXPECT_EQ(serialize_metadata(md),
            "{\"pid\":42,\"hostname\":\"host \\\"a\\\"\",\"created_at_ms\":1700000000000,\"heartbeat_at_ms\":1700000000123}\n");
  auto back = parse_metadata(serialize_metadata(md));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, md);
}

// Accepted rows all describe the same metadata, pid 7, host "h" and times 1 and 2, so one expected
// value serves them all.
struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  const char* fault;  // part of the parser's text when not ok
};

class LockMetadataParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LockMetadataParse, AcceptsOnlyWellFormedMetadata) {
  const auto& c = GetParam();
  auto md = parse_metadata(c.text);
  // An assertion that stops the test, because the branches below read the value or the error, and
  // each exists only on its own side.
  ASSERT_EQ(md.has_value(), c.ok) << (md ? std::string("parsed") : md.error());
  if (c.ok) {
    EXPECT_EQ(*md, (LockMetadata{7, "h", 1, 2}));
  } else {
    EXPECT_NE(md.error().find(c.fault), std::string::npos) << md.error();
  }
}

// Key order, unknown keys and surrounding white space don't matter, but a repeated or missing key
// does. The array form goes by position, so three elements fail with "invalid length 3". The pid
// 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. Truncated text must be
// reported as an early end, which sets a half-written file apart from one with wrong content.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockMetadataParse,
    ::testing::Values(
        ParseCase{"keys_in_other_order", R"({"heartbeat_at_ms":2,"created_at_ms":1,"hostname":"h","pid":7})", true, ""},
        ParseCase{"other_keys_ignored", R"({"pid":7,"x":[1,{}],"hostname":"h","created_at_ms":1,"heartbeat_at_ms":2})",
                  true, ""},
        ParseCase{"white_space_around", "\n\t {\"pid\":7,\"hostname\":\"h\",\"created_at_ms\":1,\"heartbeat_at_ms\":2} \n",
                  true, ""},
        ParseCase{"array_form", R"([7,"h",1,2])", true, ""},
        ParseCase{"empty", "", false, "EOF while parsing"},
        ParseCase{"truncated", R"({"pid":7,"hostname":"h","creat)", false, "EOF while parsing"},
        ParseCase{"missing_key", R"({"pid":7,"hostname":"h","created_at_ms":1})", false, "missing field `heartbeat_at_ms`"},
        ParseCase{"repeated_key", R"({"pid":7,"pid":7,"hostname":"h","created_at_ms":1,"heartbeat_at_ms":2})", false,
                  "duplicate field `pid`"},
        ParseCase{"pid_as_text", R"({"pid":"7","hostname":"h","created_at_ms":1,"heartbeat_at_ms":2})", false,
                  "invalid type"},
        ParseCase{"pid_above_u32", R"({"pid":4294967296,"hostname":"h","created_at_ms":1,"heartbeat_at_ms":2})", false,
                  "expected u32"},
        ParseCase{"negative_time", R"({"pid":7,"hostname":"h","created_at_ms":-1,"heartbeat_at_ms":2})", false,
                  "expected u64"},
        ParseCase{"fraction", R"({"pid":7,"hostname":"h","created_at_ms":1.5,"heartbeat_at_ms":2})", false,
                  "invalid type"},
        ParseCase{"trailing_text", R"({"pid":7,"hostname":"h","created_at_ms":1,"heartbeat_at_ms":2}x)", false,
                  "trailing characters"},
        ParseCase{"short_array", R"([7,"h",1])", false, "invalid length 3"},
        ParseCase{"not_an_object", "42", false, "expected struct LockMetadata"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FsLock, HoldsAFileWithItsIdentityAndRemovesItOnDrop) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "state.lock";
  {
    auto lock = FsLock::acquire(path, 1s, kFast);
    ASSERT_TRUE(lock) << lock.error().message();
    auto md = read_metadata(path);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(md->hostname, current_hostname());
    // A new lock starts with both times equal. With kFast the first beat is due after 5 seconds,
    // so none should have changed the file yet.
    EXPECT_EQ(md->created_at_ms, md->heartbeat_at_ms);
    EXPECT_TRUE(md->same_owner(lock->identity()));
    // Nothing but the lock is left in the directory: the temporary sibling is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(LogCapture::any_contains("acquired filesystem lock at " + path.string()));
  EXPECT_TRUE(LogCapture::any_contains("released filesystem lock at " + path.string()));
}

TEST(FsLock, ZeroTimeOutFailsWithoutTrying) {
  TempDir dir;
  // The path is free, so a single try would succeed. Zero must still time out, and the empty
  // directory shows that not even a temporary file was made.
  auto lock = FsLock::acquire(dir / "free.lock", 0ms, kFast);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is_timed_out());
  EXPECT_EQ(lock.error().message(), "timed out acquiring filesystem lock");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FsLock, MissingDirectoryIsAnIoErrorAtOnce) {
  TempDir dir;
  // Waiting can't create the parent directory, so the error must be the I/O one and not a
  // time-out, although 10 seconds were allowed.
  auto lock = FsLock::acquire(dir / "nope" / "x.lock", 10s, kFast);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().is_timed_out());
  EXPECT_EQ(lock.error().io, std::errc::no_such_file_or_directory);
}

// What a waiter does with a lock file it finds: every case from one table.
struct ExistingLockCase {
  const char* name;
  // A function and not a string, because host and time are known only when the test runs, and the
  // dead-process row forks at that moment.
  std::function<std::string(const std::string& host, std::uint64_t now)> content;
  bool taken;             // acquired within the time-out (else TimedOut)
  const char* warning;    // a log line that must appear, or ""
  bool warned_once = true;
};

class ExistingLock : public ::testing::TestWithParam<ExistingLockCase> {};

// The planted file is judged by acquire alone. A holder that is gone must be replaced by our
// identity, and a live one must keep its file byte for byte.
TEST_P(ExistingLock, IsBrokenOnlyWhenItsHolderIsGone) {
  const auto& c = GetParam();
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "guarded.lock";
  // The time is read just before the file is written, so a row's "now - 20000" really is a
  // heartbeat about 20 seconds old.
  write_file(path, c.content(current_hostname(), wall_clock::unix_millis()));
  const std::string before = read_file(path);

  // A lock that is to be taken returns as soon as it is, so only a refusal needs the short wait;
  // a loaded machine must not turn a reclaim into a time-out.
  auto lock = FsLock::acquire(path, c.taken ? 10s : 300ms, kFast);
  EXPECT_EQ(lock.has_value(), c.taken) << (lock ? "taken" : lock.error().message());
  if (lock) {
    EXPECT_TRUE(read_metadata(path)->same_owner(lock->identity()));
  } else {
    EXPECT_TRUE(lock.error().is_timed_out());
    EXPECT_EQ(read_file(path), before) << "a live lock must stay untouched";
  }
  if (*c.warning) {
    // In a refused case the waiter polls about every 10 ms for 300 ms and meets the same file many
    // times, yet the warning must be logged exactly once.
    int count = 0;
    for (const auto& line : LogCapture::lines()) count += line.find(c.warning) != std::string::npos;
    EXPECT_EQ(count, 1) << c.warning;
  }
}

// On this host a live process keeps its lock whatever the times say. A heartbeat 20000 ms old
// exceeds stale_ms (15000) and a hold of 700000 ms exceeds long_hold_warn_ms (600000), but both
// only warn. The parent process serves as a live holder other than the test. A pid from another
// host can't be checked here, so only silence counts: five stale intervals are 75000 ms, so 70000
// is kept and 80000 reclaimed. The pid 2147483648 fits the metadata's field but not a signed
// 32-bit process id, so it counts as dead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingLock,
    ::testing::Values(
        ExistingLockCase{"pid_zero_is_dead",
                         [](auto& h, auto now) { return lock_text(0, h, now, now); }, true,
                         "from dead PID 0"},
        ExistingLockCase{"pid_above_i32_is_dead",
                         [](auto& h, auto now) { return lock_text(2147483648LL, h, now, now); }, true,
                         "from dead PID 2147483648"},
        ExistingLockCase{"exited_process_is_dead",
                         [](auto& h, auto now) { return lock_text(dead_pid(), h, now, now); }, true,
                         "removing filesystem lock at"},
        ExistingLockCase{"live_fresh_is_kept",
                         [](auto& h, auto now) { return lock_text(::getppid(), h, now, now); }, false, ""},
        ExistingLockCase{"live_stale_is_kept_with_one_warning",
                         [](auto& h, auto now) { return lock_text(::getppid(), h, now - 20000, now - 20000); }, false,
                         "has stale heartbeat"},
        ExistingLockCase{"live_long_held_is_kept_with_one_warning",
                         [](auto& h, auto now) { return lock_text(::getppid(), h, now - 700000, now); }, false,
                         "held >10min by live heartbeating PID"},
        ExistingLockCase{"other_host_within_five_stale_intervals_is_kept",
                         [](auto&, auto now) { return lock_text(1, "elsewhere", now, now - 70000); }, false, ""},
        ExistingLockCase{"other_host_silent_beyond_five_stale_intervals_is_reclaimed",
                         [](auto&, auto now) { return lock_text(1, "elsewhere", now, now - 80000); }, true,
                         "reclaiming cross-host filesystem lock at"},
        ExistingLockCase{"other_host_dead_pid_is_not_probed",
                         [](auto&, auto now) { return lock_text(0, "elsewhere", now, now); }, false, ""},
        ExistingLockCase{"empty_file_is_malformed", [](auto&, auto) { return std::string(); }, true,
                         "removing malformed filesystem lock at"},
        ExistingLockCase{"half_written_is_malformed", [](auto&, auto) { return std::string("{\"pid\":12"); }, true,
                         "removing malformed filesystem lock at"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FsLock, MalformedLockThatBecomesValidIsJudgedByItsContent) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "slow.lock";
  // An empty file is what a waiter may see between another process creating its lock and filling
  // it.
  write_file(path, "");
  // The writer completes its file well within the waiter's first poll step.
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    const auto now = wall_clock::unix_millis();
    write_file(path, lock_text(::getppid(), current_hostname(), now, now));
  });
  // With a 300 ms poll step the first look finds the empty file and the next one the finished lock
  // of a live process. One malformed sighting must therefore not be enough to remove it, and the
  // wait ends in a time-out.
  auto lock = FsLock::acquire(path, 700ms, FsLockOptions{.poll_ms = 300});
  writer.join();
  EXPECT_FALSE(lock);
  EXPECT_FALSE(LogCapture::any_contains("malformed"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FsLock, SecondGuardInTheSameProcessWaitsForTheFirst) {
  TempDir dir;
  const auto path = dir / "one.lock";
  std::optional<FsLock> first = hold(path);
  ASSERT_TRUE(first);
  // The file names this very process, but that gives no right of re-entry: a second guard is
  // refused like a stranger.
  EXPECT_FALSE(FsLock::acquire(path, 50ms, kFast));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  auto second = FsLock::acquire(path, 5s, kFast);
  releaser.join();
  EXPECT_TRUE(second);
}

TEST(FsLock, ContendersStartingFromADeadLockHoldItOneAtATime) {
  TempDir dir;
  const auto path = dir / "contended.lock";
  const auto now = wall_clock::unix_millis();
  // Starting from a dead lock makes all four threads race to reclaim it first, when one could
  // delete the file another has just created.
  write_file(path, lock_text(dead_pid(), current_hostname(), now, now));
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto lock = FsLock::acquire(path, 20s, FsLockOptions{.poll_ms = 1});
        // Giving up here leaves done below 40 (4 threads by 10 rounds), so a time-out shows in the
        // count after the join.
        if (!lock) return;
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(1ms);
        // This must come before the guard is destroyed at the end of the round. Otherwise the next
        // holder could count itself as the second one inside without any overlap of the locks.
        --inside;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 40);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FsLock, ReleaseLeavesAnotherHoldersFileAlone) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "swapped.lock";
  const auto now = wall_clock::unix_millis();
  const std::string other = lock_text(::getppid(), current_hostname(), now, now);
  {
    auto lock = FsLock::acquire(path, 1s, kFast);
    ASSERT_TRUE(lock);
    // Stands for a takeover while our guard still exists. The 5 second heartbeat of kFast leaves
    // the guard's release to be the first to meet the changed file.
    write_file(path, other);
    // Drops the "acquired" line, so whatever is captured from here on comes from the release.
    LogCapture::clear();
  }
  EXPECT_EQ(read_file(path), other);
  EXPECT_TRUE(LogCapture::lines().empty());
  {
    // The planted file names a live process, so the next acquire would time out if it stayed.
    std::filesystem::remove(path);
    auto lock = FsLock::acquire(path, 1s, kFast);
    ASSERT_TRUE(lock);
    std::filesystem::remove(path);
    LogCapture::clear();
  }
  EXPECT_TRUE(LogCapture::lines().empty()) << "a vanished lock file is released silently";
}

// Waits until a captured log line contains `needle`; the heartbeat runs on its own thread.
bool wait_for_log(std::string_view needle) {
  // 500 rounds of 10 ms allow about 5 seconds before the answer is false. A line that is already
  // there is found without sleeping.
  for (int i = 0; i < 500; ++i) {
    if (LogCapture::any_contains(needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(FsLockHeartbeat, RewritesTheHeartbeatAndKeepsTheIdentity) {
  TempDir dir;
  const auto path = dir / "beating.lock";
  // A beat every 20 ms gives the loop below, which lasts about 5 seconds, ample chance to see one.
  auto lock = FsLock::acquire(path, 1s, FsLockOptions{.heartbeat_ms = 20, .stale_ms = 15000});
  ASSERT_TRUE(lock);
  const auto first = *read_metadata(path);
  std::optional<LockMetadata> later;
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    auto now = read_metadata(path);
    ASSERT_TRUE(now) << "a reader must never see a torn lock file";
    // Only a strictly later heartbeat proves a rewrite. The owner and creation time are then
    // compared with the first reading, as a beat may change nothing else.
    if (now->heartbeat_at_ms > first.heartbeat_at_ms) {
      later = *now;
      break;
    }
  }
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->same_owner(first));
  EXPECT_EQ(later->created_at_ms, first.created_at_ms);
}

struct HeartbeatEndCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> tamper;
  // Holds a {} for the lock's path, which is known only inside the test, so the text is formatted
  // there as a runtime format string.
  const char* end_line;
};

class HeartbeatEnd : public ::testing::TestWithParam<HeartbeatEndCase> {};

TEST_P(HeartbeatEnd, StopsWhenTheFileIsNoLongerTheGuards) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "gone.lock";
  auto lock = FsLock::acquire(path, 1s, FsLockOptions{.heartbeat_ms = 10, .stale_ms = 15000});
  ASSERT_TRUE(lock);
  GetParam().tamper(path);
  // The guard is still alive during this wait, so the line must come from the heartbeat thread and
  // not from the release.
  EXPECT_TRUE(wait_for_log(fmt::format(fmt::runtime(GetParam().end_line), path.string())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatEnd,
    ::testing::Values(
        HeartbeatEndCase{"file_removed", [](const auto& p) { std::filesystem::remove(p); },
                         "filesystem lock at {} disappeared; stopping heartbeat"},
        HeartbeatEndCase{"other_owner",
                         [](const auto& p) {
                           // Well-formed metadata of another live process: the heartbeat must
                           // compare owners, since the file itself reads without error.
                           const auto now = wall_clock::unix_millis();
                           write_file(p, lock_text(::getppid(), current_hostname(), now, now));
                         },
                         "filesystem lock at {} is no longer owned by this guard; stopping heartbeat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FsLockHeartbeat, FirstFailureIsLoudWhenStaleIsShorterThanTheInterval) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "garbled.lock";
  {
    // With a 10 ms beat and a 5 ms stale limit, one missed beat already outlasts the limit. The
    // first failure must therefore give the full warning and skip the "transient" one.
    auto lock = FsLock::acquire(path, 1s, FsLockOptions{.heartbeat_ms = 10, .stale_ms = 5});
    ASSERT_TRUE(lock);
    write_file(path, "garbage");
    EXPECT_TRUE(wait_for_log("has failed 1 consecutive heartbeats: became malformed:"));
    EXPECT_FALSE(LogCapture::any_contains("transient failure"));
  }
  // A malformed file is not the guard's to remove.
  EXPECT_EQ(read_file(path), "garbage");
}

TEST(FsLockHeartbeat, TransientFailuresWarnThenRecover) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "flaky.lock";
  // Here the stale limit spans about 100 beats, so the first failed one is still reported as
  // transient.
  auto lock = FsLock::acquire(path, 1s, FsLockOptions{.heartbeat_ms = 10, .stale_ms = 1000});
  ASSERT_TRUE(lock);
  // The guard's own text is kept so that restoring it brings back the same identity. Any other
  // owner's text would stop the heartbeat instead of letting it recover.
  const std::string good = read_file(path);
  write_file(path, "{");
  ASSERT_TRUE(wait_for_log("transient failure to heartbeat filesystem lock at " + path.string()));
  write_file(path, good);
  EXPECT_TRUE(wait_for_log("heartbeat recovered after"));
}

// ---- across processes ----

TEST(FsLockAcrossProcesses, AnotherProcessWaitsWhileWeHoldAndTakesOverAfterRelease) {
  TempDir dir;
  const auto path = dir / "shared.lock";
  std::optional<FsLock> ours = hold(path);
  ASSERT_TRUE(ours);
  {
    test::LockHolder blocked(path, 200);
    EXPECT_EQ(blocked.next_line(), "failed: timed out acquiring filesystem lock");
  }
  test::LockHolder waiter(path, 20000);
  // Gives the other process time to start waiting. If it is slower than that it finds the lock
  // free, and the line expected below is the same.
  std::this_thread::sleep_for(50ms);
  ours.reset();
  EXPECT_EQ(waiter.next_line(), "acquired");
  EXPECT_EQ(read_metadata(path)->pid, static_cast<std::uint32_t>(waiter.pid()));
  EXPECT_FALSE(FsLock::acquire(path, 100ms, kFast)) << "the other process holds it now";
  EXPECT_EQ(waiter.release(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FsLockAcrossProcesses, LockOfAKilledHolderIsTakenOverAtOnce) {
  TempDir dir;
  LogCapture logs("info");
  const auto path = dir / "crash.lock";
  test::LockHolder holder(path, 1000);
  ASSERT_EQ(holder.next_line(), "acquired");
  // Noted before the kill, as the log line checked at the end must name this process.
  const auto pid = holder.pid();
  EXPECT_FALSE(FsLock::acquire(path, 100ms, kFast));
  holder.kill();  // SIGKILL: no release, the file stays behind
  ASSERT_TRUE(std::filesystem::exists(path));
  // The killed holder's heartbeat is far younger than the 15 second stale limit, so success within
  // 1 second shows that the dead pid decides and not the age.
  auto lock = FsLock::acquire(path, 1s, kFast);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(LogCapture::any_contains(fmt::format("removing filesystem lock at {} from dead PID {}", path.string(), pid)));
}

}  // namespace
}  // namespace qor::fs_lock
