// A background task's record file (written byte for byte, read leniently), its exit marker, the
// atomic writer's staging name, the bundle's paths and modes, and the move of legacy bundles.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bash_background/harness_dir.h"
#include "bash_background/persistence.h"
#include "bash_background/registry.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;

// Parents are made first because an ofstream does not create directories. The temporary stream
// closes at the end of its statement, so the bytes can be read back as soon as this returns, and a
// second call on the same path replaces the old content.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// stray special bit fails a comparison with 0700 or 0600. A symbolic link reports the mode of its
// target.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Fields not set here keep the defaults of PersistedTask, which the expected text below shows as
// null, false or true. The quotes and tab in the command and the non-ASCII letter in the session
// id are there to exercise string escaping.
PersistedTask sample_task() {
  PersistedTask t;
  t.task_id = "bash-0a1b2c3d";
  t.session_id = "ses_é";
  t.command = "echo \"hi\"\tthere";
  t.workdir = "/w";
  t.status = BgTaskStatus::Running;
  t.started_at = 1700000000000;
  t.timeout_ms = 1800000;
  t.child_pid = 42;
  t.pgid = 42;
  t.start_ticks = 98765;
  return t;
}

TEST(TaskRecord, WrittenIndentedInFieldOrderWithNullsAndNoFinalLineFeed) {
  // The second argument chooses the layout: true gives the indented text, false the one-line form
  // checked further down.
  auto text = task_json_text(sample_task(), true);
  ASSERT_TRUE(text);
  // The whole text is compared, so a moved key, a change of spacing or a final line feed fails
  // here. Quotes and the tab come out as escapes, while é is written as it is.
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": 4,\n"
            "  \"task_id\": \"bash-0a1b2c3d\",\n"
            "  \"session_id\": \"ses_é\",\n"
            "  \"command\": \"echo \\\"hi\\\"\\tthere\",\n"
            "  \"mode\": \"pipes\",\n"
            "  \"workdir\": \"/w\",\n"
            "  \"project_root\": null,\n"
            "  \"status\": \"running\",\n"
            "  \"started_at\": 1700000000000,\n"
            "  \"finished_at\": null,\n"
            "  \"duration_ms\": null,\n"
            "  \"timeout_ms\": 1800000,\n"
            "  \"exit_code\": null,\n"
            "  \"child_pid\": 42,\n"
            "  \"pgid\": 42,\n"
            "  \"start_ticks\": 98765,\n"
            "  \"completion_delivered\": false,\n"
            "  \"notify_on_completion\": true,\n"
            "  \"compressed\": true,\n"
            "  \"pty_rows\": null,\n"
            "  \"pty_cols\": null,\n"
            "  \"status_reason\": null\n"
            "}");
  auto compact = task_json_text(sample_task(), false);
  ASSERT_TRUE(compact);
  // The first 45 characters run from the opening brace to the quote that closes the task id: 20 up
  // to the first comma, 10 for the second key with its colon, 15 for the quoted id.
  EXPECT_EQ(compact->substr(0, 45), R"({"schema_version":4,"task_id":"bash-0a1b2c3d")");
  EXPECT_EQ(compact->find('\n'), std::string::npos);
  // What was written reads back as the same record.
  auto back = parse_task_json(*text);
  ASSERT_TRUE(back) << back.error().message;
  // Writing the parsed record again compares the written fields in one step, without an equality
  // operator on the record.
  EXPECT_EQ(*task_json_text(*back, true), *text);
}

// A version-2 record holding only the keys it must; every optional key takes its default.
constexpr std::string_view kMinimal =
    R"({"schema_version":2,"task_id":"bash-1","session_id":"s","command":"c","workdir":"/w",)"
    R"("status":"completed","started_at":5,"completion_delivered":true})";

// The text goes in just before the closing brace, so it must bring its own leading comma:
// `,"mode":"pty"` makes the record end in `true,"mode":"pty"}`. A key that kMinimal already holds
// is then present twice, not replaced.
std::string with(std::string_view extra) {
  std::string s(kMinimal);
  s.insert(s.size() - 1, extra);
  return s;
}

// The key must be in kMinimal, and its value must hold no comma or brace, since the first of these
// after the colon is taken as the end of the member. For `started_at` that is a comma, which goes
// with it. For `completion_delivered` it is the closing brace, which stays, so the cut starts one
// character earlier instead.
std::string without(std::string_view key) {
  std::string s(kMinimal);
  const auto at = s.find("\"" + std::string(key) + "\"");
  const auto end = s.find_first_of(",}", s.find(':', at));
  if (s[end] == ',') return s.erase(at, end + 1 - at);
  return s.erase(at - 1, end - at + 1);  // the last member takes the comma before it
}

TEST(TaskRecord, MissingOptionalKeysTakeTheirDefaults) {
  auto t = parse_task_json(kMinimal);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->mode, BgTaskMode::Pipes);
  EXPECT_TRUE(t->notify_on_completion);
  EXPECT_TRUE(t->compressed);
  // One expectation covers four optionals, so a failure says that one of them is set but not
  // which.
  EXPECT_FALSE(t->pty_rows || t->pty_cols || t->project_root || t->finished_at);
  EXPECT_EQ(t->status, BgTaskStatus::Completed);
}

TEST(TaskRecord, ReaderRefusals) {
  // The kind is compared only for texts that are refused, so the rows that read leave it empty.
  struct Case {
    std::string text;
    TaskFileError::Kind kind;
    std::string message_part;  // empty: the record reads
  };
  // The rows start from the version-2 record and mostly change one thing. An explicit null counts
  // like an absent key, and 70000 is past 65535, the largest 16-bit value. The rows with another
  // version spell out the whole record, because with() would add a second schema_version rather
  // than change the first. Their refusal has the kind InvalidData, the others Other.
  const Case cases[] = {
      {without("completion_delivered"), TaskFileError::Kind::Other, "missing field `completion_delivered`"},
      {without("started_at"), TaskFileError::Kind::Other, "missing field `started_at`"},
      {with(R"(,"finished_at":null)"), {}, ""},
      {with(R"(,"unknown_key":[1,{"x":2}])"), {}, ""},
      {with(R"(,"status":"failed")"), TaskFileError::Kind::Other, "duplicate field `status`"},
      {with(R"(,"mode":"PTY")"), TaskFileError::Kind::Other, "unknown variant `PTY`, expected `pipes` or `pty`"},
      {with(R"(,"mode":"pty")"), {}, ""},
      {with(R"(,"pty_rows":70000)"), TaskFileError::Kind::Other, "u16"},
      {with(R"(,"exit_code":"1")"), TaskFileError::Kind::Other, "invalid type"},
      {std::string(kMinimal) + " x", TaskFileError::Kind::Other, "trailing characters"},
      {"  " + std::string(kMinimal) + "\n", {}, ""},
      {"[1]", TaskFileError::Kind::Other, "invalid type"},
      {R"({"schema_version":1,"task_id":"bash-1","session_id":"s","command":"c","workdir":"/w",)"
       R"("status":"completed","started_at":5,"completion_delivered":true})",
       TaskFileError::Kind::InvalidData, "unsupported background task schema_version 1 (expected 2, 3, or 4)"},
      {R"({"schema_version":5,"task_id":"bash-1","session_id":"s","command":"c","workdir":"/w",)"
       R"("status":"completed","started_at":5,"completion_delivered":true})",
       TaskFileError::Kind::InvalidData, "unsupported background task schema_version 5 (expected 2, 3, or 4)"},
      {R"({"schema_version":3,"task_id":"bash-1","session_id":"s","command":"c","workdir":"/w",)"
       R"("status":"killed","started_at":5,"completion_delivered":true})",
       {}, ""},
  };
  for (const auto& c : cases) {
    auto t = parse_task_json(c.text);
    if (c.message_part.empty()) {
      EXPECT_TRUE(t) << c.text << ": " << (t ? "" : t.error().message);
      continue;
    }
    // This must stop the test, because the lines after it read the error, which a successful
    // result does not have.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().kind, c.kind) << c.text;
    // Only a part of the message is looked for, so the text around it can change without breaking
    // the row.
    EXPECT_NE(t.error().message.find(c.message_part), std::string::npos) << c.text << ": " << t.error().message;
  }
}

TEST(TaskRecord, OlderVersionsAreWrittenBackAsTheCurrentOne) {
  test::TempDir dir;
  const fs::path file = dir / "bash-1.json";
  put(file, kMinimal);
  auto t = read_task_json(file);
  ASSERT_TRUE(t);
  // Reading keeps the version found in the file; it is the write below that brings it up to date,
  // even though the record passed in still says 2.
  EXPECT_EQ(t->schema_version, 2u);
  ASSERT_TRUE(write_task_json(file, *t));
  auto again = read_task_json(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->schema_version, kTaskSchemaVersion);
  // An absent file has a kind of its own, so a caller can tell "no record" from a record that
  // cannot be read.
  EXPECT_EQ(read_task_json(dir / "absent.json").error().kind, TaskFileError::Kind::NotFound);
}

TEST(TaskRecord, APathThatIsNotUtf8FailsTheWriteAndKeepsTheOldFile) {
  test::TempDir dir;
  const fs::path file = dir / "bash-0a1b2c3d.json";
  ASSERT_TRUE(write_task_json(file, sample_task()));
  const std::string before = slurp(file);
  PersistedTask bad = sample_task();
  // The byte 0xff occurs nowhere in valid UTF-8, so this path has no JSON string form.
  bad.workdir = fs::path(std::string("/w/\xff"));
  auto written = write_task_json(file, bad);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
  // The old content must survive, so the refusal has to come before the file is replaced.
  EXPECT_EQ(slurp(file), before);
  // Starting again from a good record leaves project_root as the only bad field. Its last byte,
  // 0xc3, opens a two-byte sequence that is cut short, a different fault from the 0xff above.
  bad = sample_task();
  bad.project_root = fs::path(std::string("/p/\xc3"));
  EXPECT_FALSE(write_task_json(file, bad));
}

TEST(TaskRecord, TerminalByKillOrTimeOut) {
  PersistedTask t = sample_task();
  // Set beforehand to show that ending the task overwrites it: a time-out puts 124 there and a
  // kill clears it.
  t.exit_code = 3;
  t.notify_on_completion = true;
  t.completion_delivered = true;
  // Subtracting this start from the current time in unsigned arithmetic would wrap round to a huge
  // duration; the expected duration is 0.
  t.started_at = std::numeric_limits<std::uint64_t>::max();  // a start in the future
  t.mark_terminal(BgTaskStatus::TimedOut, "timed out");
  EXPECT_EQ(t.exit_code, 124);
  EXPECT_EQ(t.duration_ms, 0u);
  // The child's pid is dropped once the task has ended, while the process group id stays in the
  // record.
  EXPECT_FALSE(t.child_pid);
  EXPECT_EQ(t.pgid, 42);
  // It was true before the call. Going back to false makes the end of the task count as not yet
  // delivered.
  EXPECT_FALSE(t.completion_delivered);
  EXPECT_EQ(t.status_reason, "timed out");
  // A second call on a record that has already ended still applies, and without a reason it clears
  // the earlier one instead of keeping it.
  t.mark_terminal(BgTaskStatus::Killed, std::nullopt);
  EXPECT_FALSE(t.exit_code);
  EXPECT_FALSE(t.status_reason);
  EXPECT_EQ(t.status, BgTaskStatus::Killed);
}

TEST(ExitMarker, ContentsAndTheirReading) {
  test::TempDir dir;
  using M = std::optional<ExitMarker>;
  // Surrounding white space is ignored and one sign is accepted, but "killed" must be in lower
  // case. The code must fit 32 signed bits: -2147483648 is the lowest that does, and 2147483648 is
  // one past the highest. Text that is neither form, the empty text included, gives no marker.
  const std::pair<std::string, M> cases[] = {
      {"0\n", ExitMarker{false, 0}},   {"  killed  ", ExitMarker{true, 0}}, {"-1", ExitMarker{false, -1}},
      {"+7", ExitMarker{false, 7}},    {"137", ExitMarker{false, 137}},     {"2147483648", std::nullopt},
      {"-2147483648", ExitMarker{false, INT32_MIN}},                        {"finished", std::nullopt},
      {"", std::nullopt},              {"+-1", std::nullopt},               {"1 2", std::nullopt},
      {"KILLED", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    put(dir / "m.exit", content);
    auto m = read_exit_marker(dir / "m.exit");
    // There are two layers: the outer result says whether the file could be read, the inner
    // optional whether it held a marker. Unusable text is a successful read without a marker.
    ASSERT_TRUE(m) << content;
    EXPECT_EQ(*m, expected) << '"' << content << '"';
  }
  auto missing = read_exit_marker(dir / "none.exit");
  ASSERT_TRUE(missing);
  // An absent file also counts as a successful read without a marker, which is the state of a task
  // that has not ended yet.
  EXPECT_FALSE(*missing);
  // Bytes that are not UTF-8 are an error of the outer layer, unlike readable text that makes no
  // sense. The same holds for a path that exists but is a directory.
  put(dir / "bad.exit", "\xff\xfe");
  EXPECT_FALSE(read_exit_marker(dir / "bad.exit"));
  fs::create_directory(dir / "dir.exit");
  EXPECT_FALSE(read_exit_marker(dir / "dir.exit"));
}

TEST(AtomicWrite, StagedUnderADottedNameWithTheSanitisedTag) {
  test::TempDir dir;
  const fs::path target = dir / "sub" / "t.json";
  // The slash and the space of the tag become underscores, while letters, digits and the hyphen
  // stay: "a/b c-9" gives "a_b_c-9". A slash left in would turn the name into a path through
  // another directory.
  EXPECT_EQ(staging_path(target, "a/b c-9").filename().native(),
            ".t.json.tmp." + std::to_string(::getpid()) + ".a_b_c-9");
  // A bare file name has an empty parent path; the staging path must name the current directory
  // instead.
  EXPECT_EQ(staging_path("plain", "x").parent_path(), ".");
  // Nothing has created the directory "sub", so the write has to make it. The second write uses
  // the same target, process and tag, and so the same staging name as the first.
  ASSERT_TRUE(write_file_atomically(target, "one", "a/b c"));
  ASSERT_TRUE(write_file_atomically(target, "two", "a/b c"));
  EXPECT_EQ(slurp(target), "two");
  // A single entry means that no staging file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A kill writes its task files under a deferred flush, nested in other writers' scopes too: every
// file is whole and in place the moment its write returns, inside the scope and after it, and the
// old versions set aside meanwhile are gone once the scope's background work ends.
TEST(AtomicWrite, DeferredFlushLeavesEveryFileInPlace) {
  test::TempDir dir;
  // The directory iterator lists dotted names too, so staged and set-aside files are counted.
  const auto entries = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
  // Written before the scope opens, so that the first write inside it already has an old version
  // to replace.
  ASSERT_TRUE(write_file_atomically(dir / "a.json", "zero", "t"));
  {
    DeferredFlush outer;
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "one", "t"));
    {
      // The end of the inner scope must not end the outer one: the write after it still sets its
      // old version aside. The file b.exit is new, so it leaves no old version behind.
      DeferredFlush inner;
      ASSERT_TRUE(write_file_atomically(dir / "b.exit", "killed", "kill"));
    }
    EXPECT_EQ(slurp(dir / "b.exit"), "killed");
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "two", "t"));
    EXPECT_EQ(slurp(dir / "a.json"), "two");
    // The two replaced versions of a.json wait beside it for the scope's end.
    EXPECT_EQ(entries(), 4);
  }
  // A write made outside the scope, perhaps while its background work still runs, must not be
  // undone by that work.
  ASSERT_TRUE(write_file_atomically(dir / "a.json", "three", "t"));
  EXPECT_EQ(slurp(dir / "a.json"), "three");
  // The old versions are removed in the background, so the count is polled, for about ten seconds
  // at most, until only a.json and b.exit remain.
  for (int i = 0; i < 1000 && entries() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries(), 2);
}

TEST(TaskPaths, SessionDirectoryAndItsPerHarnessSpellings) {
  test::TempDir dir;
  auto paths = task_file_paths(dir.path(), "ses_1", "bash-00ff00ff");
  // The directory name has a fixed length of 16 and is not the session id itself, which has five
  // characters here.
  EXPECT_EQ(paths.dir.filename().native().size(), 16u);
  EXPECT_EQ(paths.dir, dir / "bash-tasks" / paths.dir.filename());
  EXPECT_EQ(paths.json, paths.dir / "bash-00ff00ff.json");
  EXPECT_EQ(paths.stdout, paths.dir / "bash-00ff00ff.stdout");
  EXPECT_EQ(paths.stderr, paths.dir / "bash-00ff00ff.stderr");
  EXPECT_EQ(paths.exit, paths.dir / "bash-00ff00ff.exit");
  EXPECT_EQ(paths.pty, paths.dir / "bash-00ff00ff.pty");
  const fs::path name = paths.dir.filename();
  // Only the pi spelling exists: it is taken.
  fs::create_directories(dir / "pi" / "bash-tasks" / name);
  EXPECT_EQ(session_tasks_dir(dir.path(), "ses_1"), dir / "pi" / "bash-tasks" / name);
  // Both exist: the primary candidate again.
  fs::create_directories(dir / "opencode" / "bash-tasks" / name);
  // With two harness directories to choose from neither is preferred, and the answer is the
  // primary path although nothing here has created it.
  EXPECT_EQ(session_tasks_dir(dir.path(), "ses_1"), dir / "bash-tasks" / name);
}

TEST(TaskPaths, DirectoriesArePrivateAndFilesOwnerOnlyUnderUmask022) {
  test::TempDir dir;
  // The umask is fixed so that the result does not depend on the caller's. Under 022, default
  // modes would come out as 0755 and 0644, so the 0700 and 0600 below must be asked for by the
  // code. It belongs to the whole process, which is why the old value is put back.
  const mode_t old = ::umask(022);
  auto paths = task_file_paths(dir / "opencode", "s", "bash-00000001");
  // This first write has to create the three directory levels whose modes are checked below.
  ASSERT_TRUE(write_task_json(paths.json, sample_task()));
  ASSERT_TRUE(create_capture_file(paths.stdout));
  ASSERT_TRUE(write_file_atomically(paths.exit, "0", "kill"));
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "opencode"), 0700u);
  EXPECT_EQ(mode_of(dir / "opencode" / "bash-tasks"), 0700u);
  EXPECT_EQ(mode_of(paths.dir), 0700u);
  EXPECT_EQ(mode_of(paths.json), 0600u);
  EXPECT_EQ(mode_of(paths.stdout), 0600u);
  EXPECT_EQ(mode_of(paths.exit), 0600u);
}

TEST(TaskBundle, DeletionToleratesMissingFilesAndKeepsASharedDirectory) {
  test::TempDir dir;
  // Both bundles belong to one session and so share a directory. The .stderr, .exit and .pty files
  // are not created, which makes them the missing files that deletion has to accept.
  auto a = task_file_paths(dir.path(), "s", "bash-0000000a");
  auto b = task_file_paths(dir.path(), "s", "bash-0000000b");
  put(a.json, "{}");
  put(a.stdout, "out");
  put(a.dir / "bash-0000000a.sh", "x");
  put(b.json, "{}");
  ASSERT_TRUE(delete_task_bundle(a));
  EXPECT_FALSE(fs::exists(a.json) || fs::exists(a.stdout) || fs::exists(a.dir / "bash-0000000a.sh"));
  EXPECT_TRUE(fs::exists(b.json));
  ASSERT_TRUE(delete_task_bundle(b));
  // Once the last bundle is gone its directory goes too; after the first deletion it stayed
  // because b's record was still in it.
  EXPECT_FALSE(fs::exists(b.dir));
  // Nothing left at all is no error either.
  EXPECT_TRUE(delete_task_bundle(b));
}

TEST(HarnessDir, LegacyBundlesMoveWholeOnlyIntoAnEmptyHarnessDirectory) {
  test::TempDir dir;
  put(dir / "bash-tasks" / "abc" / "bash-1.json", "{}");
  prepare_harness_dir(dir.path(), config::Harness::OpenCode);
  EXPECT_EQ(slurp(dir / "opencode" / "bash-tasks" / "abc" / "bash-1.json"), "{}");
  // The legacy directory itself moves, so no empty one is left at the old place.
  EXPECT_FALSE(fs::exists(dir / "bash-tasks"));

  // The harness's directory has entries: nothing moves.
  put(dir / "bash-tasks" / "def" / "bash-2.json", "{}");
  prepare_harness_dir(dir.path(), config::Harness::OpenCode);
  EXPECT_TRUE(fs::exists(dir / "bash-tasks" / "def" / "bash-2.json"));
  EXPECT_FALSE(fs::exists(dir / "opencode" / "bash-tasks" / "def"));

  // The pi harness has its own directory.
  prepare_harness_dir(dir.path(), config::Harness::Pi);
  // Each harness is judged by its own directory: the entries under opencode do not stop the move
  // to pi, which takes the bundle left behind above.
  EXPECT_TRUE(fs::exists(dir / "pi" / "bash-tasks" / "def" / "bash-2.json"));
}

TEST(HarnessDir, ARenameThatFailsMergesEntryByEntry) {
  test::TempDir dir;
  put(dir / "bash-tasks" / "abc" / "bash-1.json", "{}");
  put(dir / "bash-tasks" / "def" / "bash-2.json", "{}");
  // The harness's directory is a link to an empty directory: a directory cannot be renamed over
  // it, but its entries can be moved into where it points.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "opencode");
  fs::create_directory_symlink(dir / "elsewhere", dir / "opencode" / "bash-tasks");
  prepare_harness_dir(dir.path(), config::Harness::OpenCode);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "abc" / "bash-1.json"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "def" / "bash-2.json"));
  // After its entries have been moved one by one, the emptied legacy directory must be removed as
  // well, so the outcome matches that of a plain rename.
  EXPECT_FALSE(fs::exists(dir / "bash-tasks"));
}

}  // namespace
}  // namespace qor::bash_background
