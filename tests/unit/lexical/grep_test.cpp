// Pattern compilation and per-file matching: the literal/regex decision, the refusals by name,
// Unicode-aware classes, one match per line, character columns, binary and non-UTF-8 files, and
// limits that cut the same matches whatever the thread timing.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "bridge_test_support.h"
#include "lexical/file_search.h"
#include "lexical/pattern.h"

namespace qor::lexical {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The four outcomes of compile_pattern. Literal and Regex are alternatives of the successful
// value, Invalid and Unsupported alternatives of the error, so each needs a different check below.
enum class Kind { Literal, Regex, Invalid, Unsupported };

// One row: the pattern, the two options, and the outcome expected. What detail is compared with
// depends on kind.
struct CompileCase {
  std::string pattern;
  bool literal;
  bool case_insensitive;
  Kind kind;
  std::string detail;  // needle, source, message prefix or feature
};

TEST(CompilePattern, Table) {
  // A pattern without special characters becomes a literal even when literal is not set, and "-"
  // does not count as special. Ignoring case lowers an ASCII needle, FooBar to foobar, while text
  // beyond ASCII goes to the regex engine: "ä.b" as a literal becomes (?i)ä\.b, with its dot
  // escaped. An escaped backslash before a 1 is no backreference, and with literal set even (?=x)
  // is plain text.
  const CompileCase cases[] = {
      {"foo.bar", false, false, Kind::Regex, "foo.bar"},
      {"foo bar", false, false, Kind::Literal, "foo bar"},
      {"a-b", false, false, Kind::Literal, "a-b"},
      {"", false, false, Kind::Literal, ""},
      {"FooBar", false, true, Kind::Literal, "foobar"},
      {"Ärger", false, true, Kind::Regex, "(?i)Ärger"},
      {"Foo.*", false, true, Kind::Regex, "Foo.*"},
      {"a.b", true, true, Kind::Literal, "a.b"},
      {"ä.b", true, true, Kind::Regex, "(?i)ä\\.b"},
      {"(?=x)", false, false, Kind::Unsupported, "lookaround"},
      {"(?<!x)y", false, false, Kind::Unsupported, "lookaround"},
      {"(?=x)", true, false, Kind::Literal, "(?=x)"},
      {"(a)\\1", false, false, Kind::Unsupported, "backreference"},
      {"(?P<n>a)(?P=n)", false, false, Kind::Unsupported, "backreference"},
      {"\\\\1", false, false, Kind::Regex, "\\\\1"},
      {"x++", false, false, Kind::Unsupported, "possessive quantifier"},
      {"(?>x)", false, false, Kind::Unsupported, "atomic group"},
      {"[abc", false, false, Kind::Invalid, "invalid regex: "},
      {"(", false, false, Kind::Invalid, "invalid regex: missing ): ("},
      // The flags put around the expression stay out of the engine's complaint.
      {"foo(", false, false, Kind::Invalid, "invalid regex: missing ): foo("},
      {"ä(", false, true, Kind::Invalid, "invalid regex: missing ): ä("},
  };
  for (const auto& c : cases) {
    CompileOptions o;
    o.literal = c.literal;
    o.case_insensitive = c.case_insensitive;
    auto r = compile_pattern(c.pattern, o);
    // Names the pattern in each failure message. A failing ASSERT leaves the whole test, so the
    // rows after it are not run.
    SCOPED_TRACE(c.pattern);
    switch (c.kind) {
      case Kind::Literal: {
        ASSERT_TRUE(r);
        auto* lit = std::get_if<LiteralPattern>(&*r);
        ASSERT_NE(lit, nullptr);
        EXPECT_EQ(lit->needle, c.detail);
        // The option has to travel with the needle, because a lowered needle alone does not tell
        // the scan to ignore case.
        EXPECT_EQ(lit->case_insensitive, c.case_insensitive);
        break;
      }
      case Kind::Regex: {
        ASSERT_TRUE(r);
        auto* rx = std::get_if<RegexPattern>(&*r);
        ASSERT_NE(rx, nullptr);
        EXPECT_EQ(rx->source, c.detail);
        break;
      }
      case Kind::Invalid: {
        ASSERT_FALSE(r);
        auto* e = std::get_if<PatternInvalid>(&r.error());
        ASSERT_NE(e, nullptr);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // row for [abc therefore fixes only our own prefix and leaves the engine's wording open.
        EXPECT_EQ(e->message.rfind(c.detail, 0), 0u) << e->message;
        // None of the invalid patterns contains "(?", so finding it in the message would mean that
        // the added flags had leaked out.
        EXPECT_EQ(e->message.find("(?"), std::string::npos) << e->message;
        EXPECT_EQ(e->pattern, c.pattern);
        break;
      }
      case Kind::Unsupported: {
        ASSERT_FALSE(r);
        auto* e = std::get_if<PatternUnsupported>(&r.error());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->feature, c.detail);
        break;
      }
    }
  }
}

// The pattern is both too long and unsupported. Expecting PatternInvalid fixes the order of the
// checks: length is refused before the features are looked at.
TEST(CompilePattern, SizeLimitComesFirst) {
  CompileOptions o;
  o.size_limit = 8;
  auto r = compile_pattern("(?=abcdef", o);  // one byte over, and look-around besides
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<PatternInvalid>(r.error()).message, "invalid regex: pattern exceeds size limit of 8 bytes");
}

// Compiles the pattern, scans the text as one file and returns the matched part of each reported
// match. Pass only patterns that compile, because *p is read afterwards in any case. A line
// contributes one text at most, so the inputs are built to show their point in the first match of
// a line.
std::vector<std::string> matched_texts(const std::string& pattern, std::string_view text, bool ci = false) {
  CompileOptions o;
  o.case_insensitive = ci;
  auto p = compile_pattern(pattern, o);
  EXPECT_TRUE(p) << pattern;
  FileHits hits = scan_text(text, "f", *p, 100, 101);
  std::vector<std::string> out;
  for (const auto& m : hits.matches) out.push_back(m.match_text);
  return out;
}

TEST(CompilePattern, ClassesAreUnicodeAware) {
  // Arabic-Indic digits are digits, accented letters word characters, a no-break space a space.
  EXPECT_EQ(matched_texts("\\d+", "x ٣٤ y"), std::vector<std::string>{"٣٤"});
  // With an ASCII-only \w the match would stop before the é and give just "h".
  EXPECT_EQ(matched_texts("\\w+", "héllo"), std::vector<std::string>{"héllo"});
  EXPECT_EQ(matched_texts("a\\sb", "a\u00a0b"), std::vector<std::string>{"a\u00a0b"});
  EXPECT_EQ(matched_texts("[\\d]+", "٣4"), std::vector<std::string>{"٣4"});
  // The é must count as a word character, otherwise it would be the first match in place of the
  // "-".
  EXPECT_EQ(matched_texts("\\W", "é-"), std::vector<std::string>{"-"});
  EXPECT_EQ(matched_texts("Ärger", "ärger"), std::vector<std::string>{}) ;
  EXPECT_EQ(matched_texts("Ärger", "ärger", true), std::vector<std::string>{"ärger"});
  EXPECT_EQ(matched_texts("^b", "a\nb"), std::vector<std::string>{"b"});  // multi-line anchors
  // A "-" right after a class escape inside brackets is a "-", not the end of a range.
  EXPECT_EQ(matched_texts("[\\s-+]+", "a -+\u00a0b"), std::vector<std::string>{" -+\u00a0"});
  // The digit class, the "-" and the ASCII digit must form one run, so the class has to stay
  // Unicode-aware inside brackets as well.
  EXPECT_EQ(matched_texts("[\\d-]+", "x٣-4y"), std::vector<std::string>{"٣-4"});
  EXPECT_EQ(matched_texts("[\\w-.]+", "(é-a.b)"), std::vector<std::string>{"é-a.b"});
}

// Covers what a match reports: its line and column counted from 1, the line without its ending,
// and the text as it stands in the file.
TEST(ScanText, OneMatchPerLineWithCharacterColumns) {
  CompileOptions o;
  auto lit = *compile_pattern("abc", o);
  // The first line holds the word three times but gives one match, at its first place. In the
  // second, "héllo " is six characters but seven bytes, so the column is 7 where counting bytes
  // would give 8.
  FileHits h = scan_text("abc abc abc\nhéllo abc\nabc\r\r\n", "f", lit, 100, 101);
  ASSERT_EQ(h.lines, 3u);
  EXPECT_EQ(h.matches[0].column, 1u);
  EXPECT_EQ(h.matches[1].line, 2u);
  EXPECT_EQ(h.matches[1].column, 7u);  // characters, not bytes
  EXPECT_EQ(h.matches[2].line_text, "abc");  // both carriage returns removed

  o.case_insensitive = true;
  FileHits ci = scan_text("xABCx", "f", *compile_pattern("abc", o), 100, 101);
  ASSERT_EQ(ci.matches.size(), 1u);
  // The match text is taken from the scanned text, not from the lowered needle.
  EXPECT_EQ(ci.matches[0].match_text, "ABC");

  FileHits empty = scan_text("a\nb\n", "f", *compile_pattern("", CompileOptions{}), 100, 101);
  ASSERT_EQ(empty.lines, 3u);  // the empty line after the last line feed counts
  EXPECT_EQ(empty.matches[2].line, 3u);
  EXPECT_EQ(empty.matches[2].column, 1u);

  // Matches spanning lines continue after their end; an empty match moves on by a character.
  FileHits across = scan_text("a\nb\nc", "f", *compile_pattern("a\\nb|c", CompileOptions{}), 100, 101);
  ASSERT_EQ(across.lines, 2u);
  EXPECT_EQ(across.matches[1].line, 3u);
  // z* matches emptily at every position. Moving on by whole characters keeps the scan from
  // stopping inside the two-byte é, and the one-match rule leaves one result for each of the two
  // lines.
  FileHits star = scan_text("ééé\nx", "f", *compile_pattern("z*", CompileOptions{}), 100, 101);
  EXPECT_EQ(star.lines, 2u);
}

TEST(ScanText, AnEmptyTextHasNoMatchOfAWord) {
  // A view of nothing (no storage behind it), as an empty file's mapping gives.
  for (bool ci : {false, true}) {
    // Both case settings are run, as a default string_view has a null data pointer and each way of
    // searching must cope with it. The empty text still counts as text, with no lines matched.
    CompileOptions o;
    o.case_insensitive = ci;
    FileHits h = scan_text(std::string_view(), "f", *compile_pattern("needle", o), 100, 101);
    EXPECT_TRUE(h.text);
    EXPECT_EQ(h.lines, 0u) << ci;
  }
}

TEST(ReadTextFile, SkipsBinaryAndNonUtf8) {
  TempDir dir;
  auto put = [&](std::string name, std::string data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  // The bad byte lies at offset 5000, well past the start, so the file is refused only if the
  // UTF-8 check reads on to the end.
  std::string far_bad(5000, 'a');
  far_bad += "\xff";
  // The explicit lengths keep the bytes after an embedded NUL, which a plain literal would cut
  // off. The byte order mark is a separate literal because the a and b after it would be read as
  // more hex digits. A leading mark lets a NUL through, and "%PDF" refuses a file even when the
  // rest is readable, while "%PD" alone does not.
  struct Case {
    std::string name;
    std::string data;
    bool text;
  } cases[] = {
      {"nul", std::string("ab\0cd", 5), false},
      {"bom_nul", std::string("\xEF\xBB\xBF" "ab\0cd", 8), true},
      {"pdf", "%PDF plain text", false},
      {"pd", "%PD", true},
      {"far_bad", far_bad, false},
      {"utf16", std::string("\xFF\xFE" "a\0", 4), false},  // passes the binary test, fails UTF-8
      {"plain", "hello\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_file(put(c.name, c.data)).has_value(), c.text) << c.name;
  }
  // A file that cannot be opened gives the same empty result as a refused one.
  EXPECT_FALSE(read_text_file((dir / "missing").string()));
}

// A file above a mebibyte is judged on its first chunk before the rest is read; the verdict must
// be the one the whole file gets.
TEST(ReadTextFile, LargeFilesJudgedOnTheirFirstChunkAsOnTheWhole) {
  TempDir dir;
  const std::string big(1 << 20, 'x');
  // Overwrites bytes in place, so the data stays at two mebibytes and each row differs from the
  // plain one only at the chosen offset.
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string data = big + big;
    data.replace(at, bytes.size(), bytes);
    return data;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes of UTF-8
  // The offsets sit around the end of the first chunk at byte 8192. A three-byte character at 8189
  // ends exactly there, while one at 8191 has its last two bytes in the next chunk and must not be
  // called broken. A lead byte at 8191 followed by x is broken, which shows only once the next
  // byte is read. A NUL refuses the file at offset 1000 but not at 5000.
  struct Case {
    std::string name;
    std::string data;
    bool text;
  } cases[] = {
      {"plain", big + big, true},
      {"nul_in_first_kilobyte", with(1000, std::string("\0", 1)), false},
      {"nul_after_first_kilobyte", with(5000, std::string("\0", 1)), true},
      {"bad_utf8_in_first_chunk", with(100, "\xff"), false},
      {"bad_utf8_far_away", with(1500000, "\xff"), false},
      {"sequence_across_chunk_end", with(8191, euro), true},
      {"sequence_ending_the_chunk", with(8189, euro), true},
      {"lead_byte_ends_the_chunk", with(8191, "\xE2x"), false},
      {"bom_then_nul", "\xEF\xBB\xBF" + with(10, std::string("\0", 1)), true},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name, std::ios::binary) << c.data;
    auto read = read_text_file((dir / c.name).string());
    ASSERT_EQ(read.has_value(), c.text) << c.name;
    if (read) {
      // The first chunk must be joined to the rest without loss or repetition, and the byte order
      // mark stays in the returned text.
      EXPECT_EQ(*read, c.data) << c.name;
    }
  }
}

TEST(LineTextAt, LocatesOffsets) {
  std::string text = "one\nhéllo x\nlast";
  auto starts = line_starts(text);
  // Each entry is the byte offset just after a line feed, with 0 for the first line. The second
  // line starts at 4 and takes eight bytes plus its line feed, so the third starts at 13.
  ASSERT_EQ(starts, (std::vector<std::size_t>{0, 4, 13}));
  LineAt at = line_text_at(text, starts, text.find('x'));
  EXPECT_EQ(at.line, 2u);
  // Offsets go in as bytes but the column comes out in characters: the é counts once, which makes
  // x the seventh.
  EXPECT_EQ(at.column, 7u);
  EXPECT_EQ(at.line_text, "héllo x");
  // The offset just past the last byte is allowed and belongs to the last line.
  EXPECT_EQ(line_text_at(text, starts, text.size()).line, 3u);
}

TEST(CountReplay, LimitsAndCap) {
  // Builds the hits of one text file with the given number of matching lines, so the counting can
  // be tested without scanning anything.
  auto file = [](std::uint64_t lines) {
    FileHits h;
    h.text = true;
    h.lines = lines;
    for (std::uint64_t i = 0; i < lines; ++i) h.matches.push_back(GrepMatch{"f", "", "", std::uint32_t(i + 1), 1});
    return h;
  };
  {
    // With a limit of 2, three matches leave two kept and a total of 3. The one extra match is
    // what shows that something was cut.
    CountReplay r(2);
    r.add(file(3));  // scans stop one past the limit
    GrepResult g = r.take_result();
    EXPECT_EQ(g.matches.size(), 2u);
    EXPECT_EQ(g.total_matches, 3u);
    EXPECT_TRUE(g.truncated);
    EXPECT_EQ(g.files_with_matches, 1u);
  }
  {
    // With a limit of 0 the first file already goes over, so nothing is kept but its match is
    // counted. The second file is then ignored, which is why the total and files_searched both
    // stay at 1.
    CountReplay r(0);
    r.add(file(1));
    r.add(file(1));
    GrepResult g = r.take_result();
    EXPECT_TRUE(g.matches.empty());
    EXPECT_EQ(g.total_matches, 1u);
    EXPECT_TRUE(g.truncated);
    EXPECT_TRUE(g.stopped_early);
    EXPECT_EQ(g.files_searched, 1u);
  }
}

// The same files searched many times on the pool always keep the same matches: the ones of the
// first files in list order.
TEST(SearchFilesInOrder, CutDoesNotDependOnTiming) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    fs::path p = dir / ("f" + std::to_string(1000 + i));
    // The filler grows from 0 to 18000 bytes in a cycle of seven, so the files take different
    // times to scan and may finish out of order on the pool.
    std::ofstream(p) << std::string(i % 7 * 3000, 'x') << "\nhit\nhit\n";
    files.push_back(p.string());
  }
  auto pattern = *compile_pattern("hit", CompileOptions{});
  // Every file has two hits. A limit of 5 takes two from files[0], two from files[1] and one from
  // files[2], so the fifth match must come from the third file.
  GrepResult first = search_files_in_order(files, pattern, 5);
  ASSERT_EQ(first.matches.size(), 5u);
  EXPECT_EQ(first.matches[0].file, files[0]);
  EXPECT_EQ(first.matches[4].file, files[2]);
  EXPECT_TRUE(first.truncated);
  EXPECT_TRUE(first.stopped_early);
  for (int round = 0; round < 20; ++round) {
    GrepResult again = search_files_in_order(files, pattern, 5);
    // The totals have to repeat as well as the matches, so files that happened to be scanned
    // beyond the cut must not be counted.
    EXPECT_EQ(again.total_matches, first.total_matches);
    EXPECT_EQ(again.files_searched, first.files_searched);
    ASSERT_EQ(again.matches.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(again.matches[i].file, first.matches[i].file);
  }
}

TEST(SortMatches, NewestFileFirstThenPathThenPosition) {
  TempDir dir;
  for (auto name : {"a", "b", "c"}) std::ofstream(dir / name) << "x";
  // Times are set by hand because files written one after another could differ slightly. With a
  // and b equal, only the path can order them.
  struct timeval same[2] = {{1000, 0}, {1000, 0}};
  ::utimes((dir / "a").c_str(), same);
  ::utimes((dir / "b").c_str(), same);
  struct timeval newer[2] = {{2000, 0}, {2000, 0}};
  ::utimes((dir / "c").c_str(), newer);
  auto m = [&](std::string f, std::uint32_t line, std::uint32_t col) {
    return GrepMatch{(dir / f).string(), "", "", line, col};
  };
  std::vector<GrepMatch> ms = {m("gone", 1, 1), m("b", 2, 1), m("a", 1, 1), m("c", 5, 2), m("c", 5, 1)};
  sort_matches_by_mtime(ms, dir.path());
  std::vector<std::string> order;
  for (const auto& x : ms) order.push_back(fs::path(x.file).filename().string() + ":" + std::to_string(x.column));
  EXPECT_EQ(order, (std::vector<std::string>{"c:1", "c:2", "a:1", "b:1", "gone:1"}));
}

}  // namespace
}  // namespace qor::lexical
