// Shortening task output: the note line that says what was left out and where to read it, and the
// cuts to a byte limit around a marker or a note, which never split a character.
#include <gtest/gtest.h>

#include "bash_background/output/cuts.h"
#include "bash_background/output/note.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace {

// Bytes 0..n-1 of a text whose characters take 1, 2, 3 and 4 bytes in turn, so every cut point
// meets each kind of boundary.
std::string mixed_text(std::size_t n) {
  static constexpr std::string_view kChars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += kChars[i % 5];
  return std::string(text::truncate_utf8(out, n));
}

constexpr const char* kOut = "/s/bash-0f3a9c21.stdout";
constexpr const char* kErr = "/s/bash-0f3a9c21.stderr";

TEST(OutputNote, RendersItsPartsAndWhereToRead) {
  using compress::LineClass;
  struct Case {
    const char* what;
    void (*set)(OutputNote&);
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"truncated plain output with stderr",
       [](OutputNote& n) { n.truncated = n.stderr_nonempty = true; },
       R"([truncated output; full output: read "/s/bash-0f3a9c21.stdout" and read "/s/bash-0f3a9c21.stderr"])"},
      {"compression left errors and a warning out",
       [](OutputNote& n) {
         n.omitted_by_class = {{LineClass::warning, 1}, {LineClass::error, 3}};
         n.omitted = true;
       },
       R"([+3 more errors, +1 more warning; full output: read "/s/bash-0f3a9c21.stdout"])"},
      {"an exact tail",
       [](OutputNote& n) {
         n.tail_from_line = 1901;
         n.omitted = n.tail_resumable = true;
       },
       R"([omitted output; see remaining: tail -n +1901 "/s/bash-0f3a9c21.stdout"])"},
      {"truncated without stderr", [](OutputNote& n) { n.truncated = true; },
       R"([truncated output; full output: read "/s/bash-0f3a9c21.stdout"])"},
      {"a tail that cannot be resumed since stderr holds more",
       [](OutputNote& n) {
         n.tail_from_line = 7;
         n.omitted = n.tail_resumable = n.stderr_nonempty = true;
       },
       R"([omitted output; full output: read "/s/bash-0f3a9c21.stdout" and read "/s/bash-0f3a9c21.stderr"])"},
      {"no files",
       [](OutputNote& n) {
         n.output_path.reset();
         n.stderr_path.reset();
         n.truncated = true;
       },
       "[truncated output; full output unavailable]"},
      {"a double quote in the path",
       [](OutputNote& n) {
         n.output_path = R"(/s/a"b.stdout)";
         n.truncated = true;
       },
       R"([truncated output; full output: read "/s/a\"b.stdout"])"},
      {"nothing left out", [](OutputNote& n) { n.tail_resumable = true; }, std::nullopt},
  };
  for (const auto& c : cases) {
    OutputNote note;
    note.output_path = kOut;
    note.stderr_path = kErr;
    c.set(note);
    EXPECT_EQ(render_output_note(note), c.line) << c.what;
  }
  EXPECT_EQ(json_output_note(60'000, kOut), R"([JSON output 59 KB; full output: read "/s/bash-0f3a9c21.stdout"])");
  EXPECT_EQ(json_output_note(1024, "p"), R"([JSON output 1 KB; full output: read "p"])");
}

TEST(OutputCuts, HeadTailCutMarksWhatItLeavesOut) {
  EXPECT_EQ(head_tail_cut("short", 10, 5, 5), (CutText{"short", false}));
  // One byte over: the marker's own length takes more of the tail, and its count grows a digit.
  const CutText cut = head_tail_cut(std::string(4097, 'a'), 4096, 2048, 2048);
  EXPECT_EQ(cut.text, std::string(2048, 'a') + "\n...<truncated 29 bytes>...\n" + std::string(2020, 'a'));
  EXPECT_TRUE(cut.truncated);
  // A head ending in a line feed gets no second one.
  EXPECT_EQ(head_tail_cut("ab\ncdefghijklmnopqrstuvwxyz0123456789ABCDEF", 35, 3, 32).text,
            "ab\n...<truncated 35 bytes>...\nBCDEF");
}

TEST(OutputCuts, CutsKeepCharactersWholeAndStayWithinTheLimit) {
  const std::string note = "[truncated output; full output: read \"/s/x\"]";
  for (std::size_t len : {50, 99, 100, 101, 150, 333, 1000}) {
    const std::string t = mixed_text(len);
    for (std::size_t limit : {60, 100, 101, 200}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " limit " << limit);
      const std::size_t head = limit * 2 / 5, tail = limit - head;
      for (const CutText& c : {head_tail_cut(t, limit, head, tail), head_tail_cut_with_note(t, limit, head, tail, note)}) {
        EXPECT_TRUE(text::is_valid_utf8(c.text));
        EXPECT_LE(c.text.size(), limit);
      }
      const CutText plain = head_tail_cut(t, limit, head, tail);
      EXPECT_EQ(plain.truncated, t.size() > limit);
      if (!plain.truncated) continue;
      // What is kept is the text's own start and end.
      const auto marker = plain.text.find("...<truncated ");
      ASSERT_NE(marker, std::string::npos);
      std::string_view kept_head = std::string_view(plain.text).substr(0, marker);
      if (!t.starts_with(kept_head)) {
        // The line feed the cut put before its marker.
        ASSERT_TRUE(kept_head.ends_with('\n'));
        kept_head.remove_suffix(1);
      }
      EXPECT_TRUE(t.starts_with(kept_head));
      EXPECT_TRUE(t.ends_with(std::string_view(plain.text).substr(plain.text.find(">...\n") + 5)));
    }
  }
}

TEST(OutputCuts, NoteTakesTheMarkersPlace) {
  const std::string note = "[note]";
  // Fits: the note goes at the end, after trailing white space is dropped.
  EXPECT_EQ(head_tail_cut_with_note("abc  \n", 20, 10, 10, note), (CutText{"abc\n[note]", true}));
  EXPECT_EQ(head_tail_cut_with_note("", 20, 10, 10, note), (CutText{"[note]", true}));
  // An empty note is the plain cut.
  EXPECT_EQ(head_tail_cut_with_note("abc", 20, 10, 10, ""), (CutText{"abc", false}));
  // Too long: head, note, tail, each on its own line.
  const CutText cut = head_tail_cut_with_note(std::string(30, 'x') + std::string(30, 'y'), 30, 12, 18, note);
  EXPECT_EQ(cut.text, std::string(12, 'x') + "\n[note]\n" + std::string(10, 'y'));
  EXPECT_LE(cut.text.size(), 30u);
  // A note longer than the limit is cut itself.
  EXPECT_EQ(head_tail_cut_with_note(std::string(50, 'z'), 4, 2, 2, note).text, "[not");
}

}  // namespace
}  // namespace qor::bash_background::output
