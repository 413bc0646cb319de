// Compression accounting: the compressed branch's normalisation and shaping decision, token counts
// of finished tasks, and their one compression_events row, which the status sums.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bash_background/accounting.h"
#include "bash_background/output/compressed_output.h"
#include "bash_background/compression_events.h"
#include "bridge_test_support.h"
#include "context/context.h"
#include "context/status.h"
#include "db/state_db.h"
#include "storage/project_key.h"
#include "tokenizer/claude.h"

namespace qor::bash_background {
namespace {

namespace fs = std::filesystem;
using compress::CompressResult;
using compress::LineClass;

// `n` bytes of numbered lines.
std::string numbered_lines(std::size_t n) {
  // Whole lines are added until there are at least `n` bytes, then the text is cut to `n - 1` and
  // closed with a line feed, so the result is exactly `n` bytes. `n` must be at least 2, since
  // `back()` needs a byte left after the resize.
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the build output\n";
  s.resize(n - 1);
  if (s.back() == ' ') s.back() = '.';  // no trailing blank for the normalisation to take
  return s + "\n";
}

// The compressed branch through the hook, from real capture files: how the text is normalised and
// whether the note joins it (appended, or cut around) or it stays as it is.
TEST(CompressedCapture, NormalisesAndDecidesTheShape) {
  using Hook = std::function<CompressResult(std::string_view, std::string, compress::TaskFacts)>;
  // Fills in nothing but the text, so a note in a case using this hook comes from the size of the
  // text or from a marker removed by the normalisation, not from anything the hook reported.
  const Hook unchanged = [](std::string_view, std::string out, compress::TaskFacts) {
    CompressResult r;
    r.text = std::move(out);
    return r;
  };
  enum class Shape { Unchanged, Append, Cut };
  struct Case {
    const char* name;
    Hook hook;  // none: no hook installed
    std::string raw;
    std::optional<std::string> text;  // the text before any note; nullopt: the raw text unchanged
    Shape shape;
  };
  const std::string ten_k = numbered_lines(10'000), twenty_k = numbered_lines(20'000);
  const Case cases[] = {
      {"10,000 bytes stay whole", unchanged, ten_k, std::nullopt, Shape::Unchanged},
      {"20,000 bytes are cut", unchanged, twenty_k, std::nullopt, Shape::Cut},
      // What a cut left out is then told by the note.
      {"a digit marker goes, a lettered twin stays", unchanged,
       "head\n...<truncated 4096 bytes>...\n  ...<truncated 7 bytes>...  \n...<truncated abc bytes>...\n"
       "...<truncated  bytes>...\ntail\n",
       "head\n...<truncated abc bytes>...\n...<truncated  bytes>...\ntail\n", Shape::Append},
      {"CRLF becomes LF, trailing blanks go", unchanged, "a\r\nb \r\n\r\n  \n", "a\nb\n", Shape::Unchanged},
      {"no final newline stays without", unchanged, "x\ny  \t", "x\ny", Shape::Unchanged},
      {"blank output stays empty", unchanged, " \n\n", "", Shape::Unchanged},
      {"no hook: passes as it is", nullptr, "plain\r\nout\n", "plain\nout\n", Shape::Unchanged},
      {"lines omitted: note appended",
       [](std::string_view, std::string, compress::TaskFacts) {
         CompressResult r;
         r.text = "kept\n";
         // The hook itself says that lines are missing. That must be enough for a note, although
         // the text is a few bytes long and holds no marker.
         r.omitted = true;
         r.tail_resumable = false;
         return r;
       },
       "a\nb\nkept\n", "kept\n", Shape::Append},
      {"lines omitted per class: note appended",
       [](std::string_view cmd, std::string, compress::TaskFacts) {
         CompressResult r;
         r.text = std::string(cmd) + " failed\n";
         // `omitted` is not assigned here: the counts per class, 3 errors and 1 warning, must
         // bring the note by themselves. The expected text also shows that the hook was given the
         // record's command.
         r.omitted_by_class = {{LineClass::error, 3}, {LineClass::warning, 1}};
         return r;
       },
       "whatever", "make -k failed\n", Shape::Append},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const PipeCaptureFiles pipes{dir / "t.stdout", dir / "t.stderr"};
    std::ofstream(pipes.stdout, std::ios::binary) << c.raw;
    // An empty stderr file leaves the text to stdout alone, so the expected text needs no join
    // between the streams.
    std::ofstream(pipes.stderr, std::ios::binary) << "";
    BgTaskRegistry registry;
    // An empty `std::function` means that no hook is installed at all, which is a different path
    // from a hook that returns its input. Normalisation is expected on both.
    if (c.hook) registry.set_compression_hook(c.hook);
    PersistedTask record;
    record.command = "make -k";
    record.compressed = true;
    const output::TaskOutput got = output::read_compressed_output(registry, record, pipes);
    // A case without a text of its own expects its raw input back. The Cut branch below does not
    // look at this value.
    const std::string want = c.text.value_or(c.raw);
    switch (c.shape) {
      case Shape::Unchanged:
        // Compared inside EXPECT_TRUE so that a failure prints the size and the first 200 bytes,
        // not two texts of 10,000 bytes.
        EXPECT_TRUE(got.text == want) << got.text.size() << " bytes: " << got.text.substr(0, 200);
        EXPECT_FALSE(got.truncated);
        break;
      case Shape::Append:
        // The wording of the note is left open: the text must come first and intact, something
        // must follow it, and the result must be flagged as truncated.
        EXPECT_TRUE(got.text.starts_with(want)) << got.text.substr(0, 200);
        EXPECT_GT(got.text.size(), want.size());
        EXPECT_TRUE(got.truncated);
        break;
      case Shape::Cut:
        // The limit holds for the whole delivered text, including the words that tell of the cut.
        EXPECT_LE(got.text.size(), output::kCompressedLimit);
        EXPECT_NE(got.text.find("truncated output"), std::string::npos);
        EXPECT_TRUE(got.truncated);
        break;
    }
  }
}

TEST(CompressedCapture, TheHookSeesTheCommandAndTheWholeCapture) {
  test::TempDir dir;
  const PipeCaptureFiles pipes{dir / "t.stdout", dir / "t.stderr"};
  // Stdout ends without a line feed on purpose, so that the hook's input shows how the two streams
  // are joined.
  std::ofstream(pipes.stdout, std::ios::binary) << "a\nb";
  std::ofstream(pipes.stderr, std::ios::binary) << "err\n";
  BgTaskRegistry registry;
  std::string seen_command, seen_output;
  compress::TaskFacts seen_facts;
  registry.set_compression_hook([&](std::string_view cmd, std::string out, compress::TaskFacts facts) {
    // The command arrives as a view, so it is copied into a string that outlives the hook call.
    seen_command = cmd;
    seen_output = out;
    seen_facts = facts;
    CompressResult r;
    r.text = "tail\n";
    // The capture has three lines, so 1901 cannot have been worked out from it: finding it in the
    // note proves that the hook's value is carried over.
    r.tail_from_line = 1901;
    r.omitted = true;
    return r;
  });
  PersistedTask record;
  record.command = "git log";
  record.exit_code = 3;
  const output::TaskOutput got = output::read_compressed_output(registry, record, pipes);
  EXPECT_EQ(seen_command, "git log");
  EXPECT_EQ(seen_output, "a\nb\nerr\n");
  EXPECT_EQ(seen_facts.exit_code, 3);
  // The end of stdout is counted before the line feed put in by the join: "a\nb" is 3 bytes, and
  // stderr's text starts at offset 4 of what the hook sees.
  EXPECT_EQ(seen_facts.stdout_end, 3u);
  ASSERT_TRUE(got.note);
  EXPECT_EQ(got.note->tail_from_line, 1901u);
  EXPECT_TRUE(got.note->omitted);
  EXPECT_TRUE(got.truncated);
}

// A registry with (optionally) a database and a harness, and one task's capture files.
struct TaskCaptures {
  // Declared first because `paths` and `task` are built from it. Members are destroyed in reverse
  // order, so the directory also outlives the registry and the database handle opened inside it.
  test::TempDir dir;
  BgTaskRegistry registry;
  db::StateDbHandle db;
  TaskPaths paths = task_file_paths(dir / "store", "ses_a", "bash-0000000a");
  // Workdir and project root are the same directory here, so a test about which of them gives the
  // project key must set them apart first.
  PersistedTask task = PersistedTask::create("bash-0000000a", "ses_a", "make -k", dir.path(), dir.path(), 5000, true, true);

  // With `configured` false the registry has neither database nor harness, and `db` stays empty. A
  // test must then set `db` itself before it calls `rows()`, which dereferences it.
  explicit TaskCaptures(bool configured = true) {
    task.status = BgTaskStatus::Completed;
    task.exit_code = 0;
    // An `ofstream` does not create directories: without this the capture files would silently not
    // be written and the tasks would count as unreadable.
    fs::create_directories(paths.dir);
    if (configured) {
      db = db::open_shared(dir / "store");
      registry.set_db(db);
      registry.set_harness(config::Harness::Pi);
    }
  }
  void write(const std::string& out, const std::string& err) {
    std::ofstream(paths.stdout, std::ios::binary) << out;
    std::ofstream(paths.stderr, std::ios::binary) << err;
  }
  // Names the two files whether or not they exist; the tests of missing captures depend on that.
  std::optional<CaptureFiles> pipes() const { return CaptureFiles{PipeCaptureFiles{paths.stdout, paths.stderr}}; }
  // Every row, as "task|compressor|original_bytes|compressed_bytes|original_tokens|compressed_tokens|project".
  std::vector<std::string> rows() {
    // The guard gives access to the connection and is held until the rows are read. In SQLite,
    // joining with a NULL column makes the whole string NULL, so such a row comes back as an empty
    // string but still counts as a row.
    auto g = db->lock();
    auto st = g->conn().prepare(
        "SELECT task_id || '|' || compressor || '|' || original_bytes || '|' || compressed_bytes || '|' || "
        "original_tokens || '|' || compressed_tokens || '|' || project_key || '|' || harness || '|' || session_id "
        "|| '|' || tool || '|' || command FROM compression_events ORDER BY id");
    // If the statement cannot be prepared the loop does not run, and the result is the same as for
    // an empty table.
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(st->text(0).value().value_or(""));
    return out;
  }
};

TEST(Accounting, CountsTheRawOutputAndTheDeliveredTextOnce) {
  TaskCaptures f;
  f.write("compiling foo.c\ncompiling bar.c\n", "warning: unused variable 'x'\n");
  // The line feed between the streams is added even though stdout already ends with one, hence the
  // blank line: 32 bytes of stdout, 1 for the join and 29 of stderr make 62.
  const std::string raw = "compiling foo.c\ncompiling bar.c\n\nwarning: unused variable 'x'\n";
  const std::string key = storage::project_cache_key(f.dir.path());
  // The 9 is the byte length of "2 built\n\n": the delivered text is measured as given, with its
  // trailing blank line.
  const std::string row = "bash-0000000a|registry|" + std::to_string(raw.size()) + "|9|" +
                          std::to_string(tokenizer::claude::count_tokens(raw)) + "|" +
                          std::to_string(tokenizer::claude::count_tokens("2 built\n\n")) + "|" + key +
                          "|pi|ses_a|bash|make -k";

  TokenCounts first = account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::string_view("2 built\n\n"));
  EXPECT_FALSE(first.tokens_skipped);
  EXPECT_EQ(first.original_tokens, tokenizer::claude::count_tokens(raw));
  EXPECT_EQ(first.compressed_tokens, tokenizer::claude::count_tokens("2 built\n\n"));
  // Finalised again (a replay after a restart, from the task's paths): the counts, no second row.
  TokenCounts again = account_completion(f.registry, f.task, std::nullopt, f.paths, std::string_view("2 built\n\n"));
  EXPECT_EQ(again.original_tokens, first.original_tokens);
  EXPECT_EQ(f.rows(), std::vector<std::string>{row});

  // Another session's task of the same id is its own row; an uncompressed one is "none".
  f.task.session_id = "ses_b";
  f.task.compressed = false;
  // Without a delivered text the raw output stands in for it, so the row repeats the raw size:
  // "|none|62|62|".
  account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
  ASSERT_EQ(f.rows().size(), 2u);
  EXPECT_NE(f.rows()[1].find("|none|" + std::to_string(raw.size()) + "|" + std::to_string(raw.size()) + "|"),
            std::string::npos);
}

TEST(Accounting, RawOutputIsTheLastBytesOfEachStream) {
  struct Case {
    const char* name;
    std::optional<std::string> out, err;  // nullopt: the file is missing
    std::string raw;
  };
  // Ten bytes over the tail. With "end" appended the file is 13 over, so the first 13 x's are
  // dropped and `kTokenTailBytes - 3` of them remain before "end".
  const std::string big(kTokenTailBytes + 10, 'x');
  // In the last case the file is 2 bytes over the tail, so the cut drops two bytes of a three-byte
  // character. The lone third byte becomes U+FFFD, itself three bytes long, and the recorded size
  // is that of the repaired text, not of the bytes read. A missing stderr does not spoil the count
  // while stdout can be read.
  const Case cases[] = {
      {"both", "o", "e", "o\ne"},
      {"stdout only", "o\n", "", "o\n"},
      {"stderr only", "", "e", "e"},
      {"stderr missing", "o", std::nullopt, "o"},
      {"both empty", "", "", ""},
      {"cut to the tail", big + "end", "", std::string(kTokenTailBytes - 3, 'x') + "end"},
      {"cut inside a character", "\xE4\xB8\xAD" + std::string(kTokenTailBytes - 1, 'y'), "",
       "\uFFFD" + std::string(kTokenTailBytes - 1, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskCaptures f;
    if (c.out) std::ofstream(f.paths.stdout, std::ios::binary) << *c.out;
    if (c.err) std::ofstream(f.paths.stderr, std::ios::binary) << *c.err;
    TokenCounts got = account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
    EXPECT_FALSE(got.tokens_skipped);
    EXPECT_EQ(got.original_tokens, tokenizer::claude::count_tokens(c.raw));
    ASSERT_EQ(f.rows().size(), 1u);
    EXPECT_NE(f.rows()[0].find("|" + std::to_string(c.raw.size()) + "|" + std::to_string(c.raw.size()) + "|"),
              std::string::npos);
  }
}

TEST(Accounting, EmptyCapturesCountZeroAndAreRecorded) {
  TaskCaptures f;
  f.write("", "");
  TokenCounts got = account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::string_view(""));
  EXPECT_FALSE(got.tokens_skipped);
  EXPECT_EQ(got.original_tokens, 0u);
  EXPECT_EQ(got.compressed_tokens, 0u);
  ASSERT_EQ(f.rows().size(), 1u);
  // The 30 characters reach exactly to the fourth zero: both byte sizes and both token counts.
  // Existing but empty files are a valid result, unlike missing ones, which leave no row.
  EXPECT_EQ(f.rows()[0].substr(0, 30), "bash-0000000a|registry|0|0|0|0");
}

TEST(Accounting, SkippedTasksLeaveNoRow) {
  test::LogCapture logs("qor::bash_background=debug");
  {
    TaskCaptures f;  // a pty task: skipped silently
    f.task.mode = BgTaskMode::Pty;
    std::ofstream(f.paths.pty) << "$ ls\n";
    TokenCounts got = account_completion(f.registry, f.task, CaptureFiles{PtyCaptureFile{f.paths.pty}}, std::nullopt,
                                         std::nullopt);
    EXPECT_TRUE(got.tokens_skipped);
    // These are optionals, so the test is that neither count is set; a count of zero would fail
    // it.
    EXPECT_FALSE(got.original_tokens || got.compressed_tokens);
    EXPECT_TRUE(f.rows().empty());
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    TaskCaptures f;  // neither capture readable, or nothing to read from
    // First the paths of files that were never written, then no capture at all, with no task paths
    // to fall back on. Both must give the same message.
    for (auto capture : {f.pipes(), std::optional<CaptureFiles>()}) {
      // Cleared for each round, so that the second cannot pass on the message of the first.
      logs.clear();
      TokenCounts got = account_completion(f.registry, f.task, capture, std::nullopt, std::nullopt);
      EXPECT_TRUE(got.tokens_skipped);
      EXPECT_FALSE(got.original_tokens || got.compressed_tokens);
      EXPECT_TRUE(logs.any_contains("compression event skipped for bash-0000000a: token counts unavailable (likely "
                                    "spill file missing or unreadable)"));
    }
    EXPECT_TRUE(f.rows().empty());
  }
}

TEST(Accounting, BeforeConfigureTheCountsStillCome) {
  test::LogCapture logs("qor::bash_background=debug");
  TaskCaptures f(false);
  f.write("out\n", "");
  TokenCounts got = account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::string_view("out\n"));
  EXPECT_FALSE(got.tokens_skipped);
  EXPECT_EQ(got.original_tokens, tokenizer::claude::count_tokens("out\n"));
  EXPECT_TRUE(logs.any_contains(
      "compression event skipped for bash-0000000a: db_pool not initialized \xE2\x80\x94 was configure run?"));

  // A database but no harness yet.
  logs.clear();
  f.db = db::open_shared(f.dir / "store");
  f.registry.set_db(f.db);
  account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
  EXPECT_TRUE(logs.any_contains("compression event insert skipped for bash-0000000a: harness not configured"));
  EXPECT_TRUE(f.rows().empty());

  // Configured: recorded, with the debug line.
  logs.clear();
  // The two earlier attempts stored nothing, so the same task can still be recorded now; a row
  // left by them would have made this one a duplicate.
  f.registry.set_harness(config::Harness::OpenCode);
  account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
  EXPECT_EQ(f.rows().size(), 1u);
  const std::string key = storage::project_cache_key(f.dir.path());
  // The same number stands on both sides of the arrow because no delivered text is passed.
  const std::string n = std::to_string(tokenizer::claude::count_tokens("out\n"));
  EXPECT_TRUE(logs.any_contains("compression event recorded for bash-0000000a (project=" + key +
                                ", session=ses_a, " + n + " \xE2\x86\x92 " + n + " tokens)"));
}

TEST(Accounting, ADatabaseErrorIsLogged) {
  test::LogCapture logs("qor::bash_background=warn");
  TaskCaptures f;
  f.write("out\n", "");
  {
    // The lock is released at the end of this block, before the accounting needs the same
    // database.
    auto g = f.db->lock();
    ASSERT_TRUE(g->conn().exec_batch("DROP TABLE compression_events"));
  }
  TokenCounts got = account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
  // The counts do not depend on the insert: losing the row costs the statistics, not the caller's
  // result.
  EXPECT_FALSE(got.tokens_skipped);
  EXPECT_TRUE(logs.any_contains("compression event insert failed for bash-0000000a: "));
  EXPECT_TRUE(logs.any_contains("no such table: compression_events"));
}

TEST(Accounting, TheKeyIsTheWorkdirsWithoutAProjectRoot) {
  TaskCaptures f;
  f.write("x", "");
  fs::create_directories(f.dir / "other");
  // Both changes are needed: with the workdir still equal to the old root, the key would be the
  // same whichever of them was used.
  f.task.project_root.reset();
  f.task.workdir = f.dir / "other";
  account_completion(f.registry, f.task, f.pipes(), std::nullopt, std::nullopt);
  ASSERT_EQ(f.rows().size(), 1u);
  EXPECT_NE(f.rows()[0].find("|" + storage::project_cache_key(f.dir / "other") + "|"), std::string::npos);
}

TEST(Accounting, NullSessionsAndTasksCompareEqual) {
  TaskCaptures f;
  // Session and task id are left unset and are stored as NULL. SQL's `=` never holds between two
  // NULLs, so a duplicate check written with it would let the second insert through.
  CompressionEvent e;
  e.harness = "pi";
  e.project_key = "0123456789abcdef";
  e.tool = "bash";
  e.compressor = "none";
  auto g = f.db->lock();
  EXPECT_EQ(insert_compression_event(g->conn(), e).value(), 1);
  EXPECT_EQ(insert_compression_event(g->conn(), e).value(), 0);  // NULL IS NULL
  // The insert returns the number of rows added. A different tool, and then a different harness,
  // makes a new event even though everything else is equal.
  e.tool = "other";
  EXPECT_EQ(insert_compression_event(g->conn(), e).value(), 1);
  e.harness = "opencode";
  EXPECT_EQ(insert_compression_event(g->conn(), e).value(), 1);
}

TEST(Accounting, StatusSumsTheRecordedTasks) {
  test::TempDir t;
  fs::create_directory(t.path() / "proj");
  context::AppContext ctx;
  ctx.config.project_root = t.path() / "proj";
  ctx.config.storage_dir = t.path() / "store";
  ctx.project.root = t.path() / "proj";
  ctx.project.harness = config::Harness::Pi;
  auto handle = db::open_shared(t.path() / "store");
  ASSERT_TRUE(handle);
  ctx.set_state_db(handle);

  BgTaskRegistry registry;
  // The registry writes to the handle that the context reads, and the tasks use the context's
  // project root, so the rows fall under the project whose status is asked for.
  registry.set_db(handle);
  registry.set_harness(config::Harness::Pi);
  std::uint64_t project_original = 0, project_compressed = 0;
  int n = 0;
  // One task in the first session and two in the second, with outputs of 300, 600 and 900 bytes,
  // so that a sum over the wrong tasks gives a wrong number.
  for (const char* session : {"ses_a", "ses_b", "ses_b"}) {
    const std::string id = "bash-0000000" + std::to_string(++n);
    TaskPaths paths = task_file_paths(t.path() / "store", session, id);
    fs::create_directories(paths.dir);
    std::ofstream(paths.stdout) << numbered_lines(300 * n);
    std::ofstream(paths.stderr) << "";
    PersistedTask task = PersistedTask::create(id, session, "make", t.path() / "proj", t.path() / "proj", 5000, true, true);
    task.status = BgTaskStatus::Completed;
    TokenCounts c = account_completion(registry, task, CaptureFiles{PipeCaptureFiles{paths.stdout, paths.stderr}},
                                       std::nullopt, std::string_view("done\n"));
    // The optional is dereferenced unchecked: the capture files were written just above, so the
    // counts are expected to be there.
    project_original += *c.original_tokens;
    project_compressed += *c.compressed_tokens;
  }
  auto snap = context::build_snapshot(ctx, "ses_a");
  EXPECT_EQ(snap["compression"]["project"]["events"], 3);
  EXPECT_EQ(snap["compression"]["project"]["original_tokens"], project_original);
  EXPECT_EQ(snap["compression"]["project"]["compressed_tokens"], project_compressed);
  EXPECT_EQ(snap["compression"]["session"]["events"], 1);
  // Stderr is empty, so the raw output of the one task in "ses_a" is its 300 bytes of stdout with
  // no joining line feed.
  EXPECT_EQ(snap["compression"]["session"]["original_tokens"], tokenizer::claude::count_tokens(numbered_lines(300)));
}

}  // namespace
}  // namespace qor::bash_background
