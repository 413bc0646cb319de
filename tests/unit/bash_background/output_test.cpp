// A finished task's output as the agent reads it: the captured output of plain, compressed and
// GitHub JSON tasks from real capture files, the completion preview, and the range readers.
#include <gtest/gtest.h>

#include <fstream>

#include "bash_background/output/read_output.h"
#include "bash_background/output/compressed_output.h"
#include "bash_background/output/github_json.h"
#include "bash_background/output/readers.h"
#include "bash_background/registry.h"
#include "support/text.h"
#include "temp_dir.h"

namespace qor::bash_background::output {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps CRLF and invalid UTF-8 bytes as given, and truncation lets a shorter rewrite
// leave nothing of the longer one. The stream closes on return, so the bytes are on file before a
// reader opens it.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A capture directory with one task's stdout and stderr.
struct Capture {
  // Must stay declared before pipes, whose initialiser builds both paths from it.
  test::TempDir dir;
  PipeCaptureFiles pipes{dir / "bash-0f3a9c21.stdout", dir / "bash-0f3a9c21.stderr"};

  // Both files are created even for empty text, so an empty stream here is an empty file and not a
  // missing one.
  Capture(std::string_view out = "", std::string_view err = "") { write(out, err); }
  // Rewrites the same two paths, so a test can run many outputs through one Capture while notes
  // built from out_path() stay correct.
  void write(std::string_view out, std::string_view err) {
    write_bytes(pipes.stdout, out);
    write_bytes(pipes.stderr, err);
  }
  std::string out_path() const { return pipes.stdout.string(); }
  std::string err_path() const { return pipes.stderr.string(); }
};

// The command and the compressed flag are what the tests vary to steer read_task_output; mode is
// left at its default, and the terminal test sets it itself.
PersistedTask record_of(std::string command, bool compressed) {
  PersistedTask r;
  r.task_id = "bash-0f3a9c21";
  r.session_id = "s";
  r.command = std::move(command);
  r.status = BgTaskStatus::Completed;
  r.compressed = compressed;
  return r;
}

TEST(OutputCapture, PlainOutputIsWholeUpToTheLimitThenHeadNoteTail) {
  // Exactly the limit: stdout, which ends its line, directly followed by stderr.
  const std::string out = std::string(50'999, 'o') + "\n";
  // 50,999 + 1 + 200 bytes make 51,200. Stdout already ends its line, so no line feed is added
  // between the streams to push the total over.
  Capture exact(out, std::string(200, 'e'));
  TaskOutput whole = read_plain_output(exact.pipes);
  EXPECT_EQ(whole.text, out + std::string(200, 'e'));
  EXPECT_FALSE(whole.truncated);
  EXPECT_FALSE(whole.note);
  EXPECT_EQ(whole.kind, OutputKind::Plain);
  EXPECT_EQ(whole.output_path, exact.out_path());
  EXPECT_EQ(whole.stderr_path, exact.err_path());

  struct Case {
    std::size_t out, err;
  };
  // Each case holds 51,201 captured bytes, one more than the whole output above: once with stderr,
  // which the note must then name, and once without.
  for (const Case c : {Case{51'001, 200}, Case{51'201, 0}}) {
    SCOPED_TRACE(c.err);
    Capture over(std::string(c.out, 'o'), std::string(c.err, 'e'));
    TaskOutput cut = read_plain_output(over.pipes);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LE(cut.text.size(), kPlainOutputLimit);
    const std::string note = c.err ? "[truncated output; full output: read \"" + over.out_path() + "\" and read \"" +
                                         over.err_path() + "\"]"
                                   : "[truncated output; full output: read \"" + over.out_path() + "\"]";
    EXPECT_EQ(render_output_note(*cut.note), note);
    // Searching with a line feed on both sides proves that the note has a line of its own. The
    // position found is then also the length of the head.
    const auto at = cut.text.find("\n" + note + "\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(cut.text.substr(0, at), std::string(kPlainOutputHead, 'o'));
    // The 200 bytes of stderr come last, so they must survive whole in the tail; without stderr
    // the tail is more of stdout.
    EXPECT_TRUE(cut.text.ends_with(c.err ? std::string(c.err, 'e') : std::string("oooo")));
  }
}

TEST(OutputCapture, InvalidUtf8AndMultiByteCharactersSurviveTheCut) {
  // Invalid bytes become U+FFFD; a character across the head's end is not split.
  Capture small("ok \xFF\xFE end", "");
  // Each bad byte gets its own three-byte replacement, so these 9 bytes grow to 13: sizes after
  // decoding can exceed those on disk.
  EXPECT_EQ(read_plain_output(small.pipes).text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  std::string multibyte;
  while (multibyte.size() < 120'000) multibyte += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
  Capture big(multibyte, "");
  const TaskOutput cut = read_plain_output(big.pipes);
  EXPECT_TRUE(text::is_valid_utf8(cut.text));
  EXPECT_LE(cut.text.size(), kPlainOutputLimit);
  // The text is cut a second time here, from one that already has a note in its middle, and must
  // again split no character.
  const CutText preview = task_output_preview(cut);
  EXPECT_TRUE(text::is_valid_utf8(preview.text));
  EXPECT_LE(preview.text.size(), kPreviewLimit);
}

TEST(OutputCapture, GithubJsonIsKeptWholeOrPointedTo) {
  Capture cap;
  struct Case {
    const char* command;
    std::string out;
    std::optional<std::string> text;  // none: not recognised
    bool truncated = false;
  };
  // 60,000 bytes in all, which is 58.6 KB and is shown as 59.
  const std::string big_array = "[" + std::string(59'998, ' ') + "]";
  const std::string note = "[JSON output 59 KB; full output: read \"" + cap.out_path() + "\"]";
  // Both the command and the output decide. A path before gh, a leading assignment and a quoted
  // flag are accepted, while GH without .EXE, gh as an argument of echo, and a missing flag are
  // not. With a fitting command, empty output or plain text is still refused, even when it is
  // long: the "error: " case has over 60,000 bytes and gets no JSON note.
  const Case cases[] = {
      {"gh api repos/x --jq .", big_array, note, true},
      {"gh pr list --json number", "{\"a\":1}\n", "{\"a\":1}\n"},
      {"gh pr list --json number", "could not resolve to a Repository\n", std::nullopt},
      {"gh pr list --json number", "\"x\"\n{\"b\": [1]}\r\n\n", "\"x\"\n{\"b\": [1]}\r\n\n"},  // JSON lines
      {"/usr/bin/gh pr list --json number", "[]", "[]"},
      {"GH pr list --json number", "[]", std::nullopt},
      {"GH.EXE pr view --json=title", "[]", "[]"},
      {"FOO=1 gh pr list '--template' x", "3", "3"},
      {"gh pr list", "[]", std::nullopt},
      {"echo gh --json", "[]", std::nullopt},
      {"gh pr list --json number", "", std::nullopt},
      {"gh api x --jq .", "error: " + std::string(60'000, 'x'), std::nullopt},
      {"gh api x --jq .", "  -1" + std::string(60'000, '0'), "[JSON output 59 KB; full output: read \"" + cap.out_path() + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" | " + c.out.substr(0, 20)));
    // Every case has stderr text, which neither stops recognition nor appears in the JSON note; it
    // is reported through stderr_path alone.
    cap.write(c.out, "warn\n");
    const auto got = github_json_output(c.command, cap.pipes);
    // Has to be an ASSERT, since c.text is dereferenced below once got holds a value.
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (!got) {
      // The other branches take the task instead.
      EXPECT_NE(read_task_output(BgTaskRegistry(), record_of(c.command, false), cap.pipes).kind, OutputKind::Json);
      continue;
    }
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(got->kind, OutputKind::Json);
    // For large JSON the pointer to the file is the text itself, so there is no separate note to
    // render again later.
    EXPECT_FALSE(got->note);
    EXPECT_EQ(got->stderr_path, cap.err_path());
  }
}

TEST(OutputCapture, CommandWordsDropQuotesAndOperators) {
  // Operators end a word even without spaces around them and yield no word themselves: f&&g|h;i
  // gives the end of "e f", then g, h and i. An escaped space or quote stays in its word.
  EXPECT_EQ(command_words(R"(gh 'a b' "c\"d" e\ f&&g|h;i)"),
            (std::vector<std::string>{"gh", "a b", "c\"d", "e f", "g", "h", "i"}));
  // An empty quoted argument yields no word, so positions in the result can differ from the
  // shell's argument positions.
  EXPECT_EQ(command_words("gh\xE2\x80\x83--json ''"), (std::vector<std::string>{"gh", "--json"}));  // em space
}

TEST(OutputCapture, CompressedOutputIsShapedAroundItsNote) {
  Capture cap;
  const BgTaskRegistry registry;  // no hook: the output passes as it is
  cap.write(std::string(10'000, 'c'), "");
  TaskOutput small = read_task_output(registry, record_of("make", true), cap.pipes);
  EXPECT_EQ(small.text, std::string(10'000, 'c'));
  EXPECT_FALSE(small.truncated);
  // The note is set although nothing was left out and the text shows no note line, so a set note
  // does not by itself mean a cut.
  EXPECT_TRUE(small.note);
  EXPECT_EQ(small.kind, OutputKind::Compressed);

  cap.write(std::string(20'000, 'c'), "");
  TaskOutput big = read_task_output(registry, record_of("make", true), cap.pipes);
  EXPECT_TRUE(big.truncated);
  EXPECT_LE(big.text.size(), kCompressedLimit);
  EXPECT_NE(big.text.find("\n[truncated output; full output: read "), std::string::npos);

  // Marker lines go, the note saying that output was left out; lookalikes stay, CRLF becomes LF.
  cap.write("a\r\n...<truncated 12 bytes>...\r\n...<truncated ab bytes>...\r\nb\r\n", "");
  // A line counts as a marker when digits stand before "bytes": the one with 12 goes, the one with
  // "ab" stays. The note says "omitted" and not "truncated", because the text itself was within
  // the limit.
  EXPECT_EQ(read_task_output(registry, record_of("make", true), cap.pipes).text,
            "a\n...<truncated ab bytes>...\nb\n[omitted output; full output: read \"" + cap.out_path() + "\"]");
}

TEST(OutputCapture, PseudoTerminalOutputIsEmpty) {
  test::TempDir dir;
  // The file has content, so the empty text expected below comes from the terminal branch and not
  // from an empty capture.
  write_bytes(dir / "t.pty", "screen");
  PersistedTask r = record_of("top", false);
  r.mode = BgTaskMode::Pty;
  const TaskOutput got = read_task_output(BgTaskRegistry(), r, PtyCaptureFile{dir / "t.pty"});
  // The fields are note, text, output path, stderr path, truncated and kind. The path is still
  // given, so the reader can find the screen data.
  EXPECT_EQ(got, (TaskOutput{std::nullopt, "", (dir / "t.pty").string(), std::nullopt, false, OutputKind::Plain}));
}

TEST(OutputPreview, PreviewTable) {
  const std::string path = "/s/x.stdout";
  OutputNote note;
  note.output_path = path;
  note.truncated = true;
  // Dereferencing is fine because truncated is set; a note with nothing left out renders to no
  // value.
  const std::string rendered = *render_output_note(note);
  struct Case {
    const char* what;
    TaskOutput captured;
    std::string text;
    bool truncated;
  };
  // In the 4,097-byte case the marker takes 28 bytes with its line feeds, so 2048 + 28 + 2020 =
  // 4096, and 4097 - 2048 - 2020 = 29 are counted as left out. In the last case the note takes 51
  // bytes and its two line feeds 2, leaving 1,995 for the tail.
  const Case cases[] = {
      {"short plain", {std::nullopt, "abc", path, {}, false, OutputKind::Plain}, "abc", false},
      {"whole but flagged", {std::nullopt, "abc", path, {}, true, OutputKind::Plain}, "abc", true},
      {"4,097 bytes",
       {std::nullopt, std::string(4097, 'a'), path, {}, false, OutputKind::Plain},
       std::string(2048, 'a') + "\n...<truncated 29 bytes>...\n" + std::string(2020, 'a'),
       true},
      {"large JSON", {std::nullopt, std::string(5000, '1'), path, {}, false, OutputKind::Json},
       "[JSON output 5 KB; full output: read \"/s/x.stdout\"]", true},
      {"large JSON without a path", {std::nullopt, std::string(5000, '1'), {}, {}, false, OutputKind::Json},
       std::string(5000, '1'), false},
      {"short with its note", {note, "abc\n" + rendered, path, {}, true, OutputKind::Plain}, "abc\n" + rendered, true},
      // The old note line is dropped and the note rendered again between head and tail.
      {"long with its note",
       {note, std::string(3000, 'h') + "\n" + rendered + "\n" + std::string(3000, 't'), path, {}, true,
        OutputKind::Plain},
       std::string(2048, 'h') + "\n" + rendered + "\n" + std::string(4096 - 2048 - 2 - rendered.size(), 't'),
       true},
  };
  for (const auto& c : cases) {
    const CutText got = task_output_preview(c.captured);
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.truncated, c.truncated) << c.what;
    // JSON output always knows its file; without one there is nothing to point to.
    if (c.captured.output_path) {
      EXPECT_LE(got.text.size(), kPreviewLimit) << c.what;
    }
  }
}

TEST(OutputReaders, RangesAcrossStreamsAndTails) {
  Capture cap("0123456789", "abcdef");
  // Offsets run over stdout and then stderr, with no line feed counted between them: offset 8 with
  // length 4 takes "89" and "ab". Offset 12 with length 10 stops at the end, byte 16.
  const auto range = [&](std::uint64_t offset, std::uint64_t length) {
    return *read_streams_range(cap.pipes.stdout, 10, cap.pipes.stderr, 6, offset, length);
  };
  EXPECT_EQ(range(0, 4), "0123");
  EXPECT_EQ(range(8, 4), "89ab");
  EXPECT_EQ(range(12, 10), "cdef");
  EXPECT_EQ(range(3, 0), "");
  auto tail = read_tail(cap.pipes.stdout, 4);
  EXPECT_EQ(tail->bytes, "6789");
  EXPECT_TRUE(tail->truncated);
  // A limit equal to the file's size reads it whole and is not a cut.
  EXPECT_FALSE(read_tail(cap.pipes.stdout, 10)->truncated);
  // A missing file gives no value here, whereas read_capture_head_tail below treats it as empty.
  EXPECT_FALSE(read_tail(cap.dir / "missing", 10));
  // A capture read as head and tail counts what it skipped, the line feed put between the streams
  // included.
  const HeadTailText ht = read_capture_head_tail(cap.pipes, 8, 3, 5);
  // The joined text has 10 + 1 + 6 = 17 bytes; 3 and 5 are kept, so 9 are skipped. The limit of 8
  // covers the kept bytes, and the marker comes on top.
  EXPECT_EQ(ht.text, "012\n...<truncated 9 bytes>...\nbcdef");
  // The total counts captured bytes alone, without the added line feed, so it is 16 and not 17.
  EXPECT_EQ(ht.total, 16u);
  EXPECT_TRUE(ht.truncated);
  EXPECT_EQ(read_capture_head_tail(cap.pipes, 10, 2, 8).text, "01\n...<truncated 7 bytes>...\n9\nabcdef");
  // Stderr's first line starts a line of its own; stdout's text ends where stderr's begins.
  const struct {
    const char* out;
    const char* err;
    const char* text;
    // An added line feed lies after this position, so "aaa" gives 3, while stdout's own line feed
    // counts and "aaa\n" gives 4. Empty stdout gives 0; empty stderr leaves it unset.
    std::optional<std::size_t> stdout_end;
  } whole[] = {
      {"aaa", "FATAL: the one error line\n", "aaa\nFATAL: the one error line\n", 3},
      {"aaa\n", "FATAL\n", "aaa\nFATAL\n", 4},
      {"", "FATAL", "FATAL", 0},
      {"aaa", "", "aaa", std::nullopt},
  };
  for (const auto& c : whole) {
    Capture joined(c.out, c.err);
    // The limit of 100 exceeds every case, so the results show the joining alone.
    const HeadTailText read = read_capture_head_tail(joined.pipes, 100, 40, 60);
    EXPECT_EQ(read.text, c.text) << c.out << "|" << c.err;
    EXPECT_EQ(read.stdout_end, c.stdout_end) << c.out << "|" << c.err;
    EXPECT_FALSE(read.truncated);
  }
  // Unreadable captures count as empty.
  const HeadTailText none = read_capture_head_tail(PipeCaptureFiles{cap.dir / "x", cap.dir / "y"}, 8, 3, 5);
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.truncated);
}

}  // namespace
}  // namespace qor::bash_background::output
