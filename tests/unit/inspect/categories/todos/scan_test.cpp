// The to-do scanner: which comments make items and with what owner and text, block comments over
// several lines, the limits of a file, files it must not scan, and reuse of cached results.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inspect/categories/todos/scan.h"
#include "parser_test_support.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::todos {

void PrintTo(const TodoItem& item, std::ostream* os) {
  *os << "{" << item.file << ":" << item.line << " " << item.marker << " owner=" << item.owner.value_or("-")
      << " text='" << item.text << "'}";
}

namespace {

namespace fs = std::filesystem;
using parser::test::mtime_of;
using parser::test::set_mtime;
using test::TempDir;

// Built on the first call and then shared by the tests of this process, so that each scan does not
// start a pool of its own.
worker_pool::WorkerPool& pool() {
  static worker_pool::WorkerPool instance(4, "qor-test-todo");
  return instance;
}

// The aggregate takes file, text, owner, marker, line, an order unlike that of the parameters
// here. The file is fixed to "f", the name passed to scan_text, so that whole items can be
// compared.
TodoItem item(std::uint64_t line, std::string_view marker, std::string text,
              std::optional<std::string> owner = std::nullopt) {
  return TodoItem{"f", std::move(text), std::move(owner), marker, line};
}

// One text and the exact items it must give, in order; an empty list means that nothing may be
// found.
struct TextCase {
  const char* label;
  std::string content;
  std::vector<TodoItem> items;
};

TEST(TodoScan, CommentsMarkersOwnersAndTexts) {
  const std::vector<TextCase> cases = {
      {"owner", "// TODO(alice): fix parser", {item(1, "TODO", "fix parser", "alice")}},
      {"hash_colon", "# FIXME: x", {item(1, "FIXME", "x")}},
      {"dashes", "-- XXX y", {item(1, "XXX", "y")}},
      {"owner_with_spaces", "// FIXME ( carol ) : rest", {item(1, "FIXME", "rest", "carol")}},
      {"owner_only_for_todo_and_fixme", "// HACK(bob): z", {}},
      {"empty_owner", "// TODO() x", {}},
      {"unclosed_owner", "// TODO(al x", {}},
      {"marker_in_a_longer_word", "// TODOS\n// BUG-123\n// FIXME-later", {}},
      {"lower_case", "// todo fix", {}},
      {"html_comment", "<!-- TODO: update -->", {item(1, "TODO", "update")}},
      {"block_on_one_line", "/* TODO: a */", {item(1, "TODO", "a")}},
      {"closer_right_after_marker", "/* XXX*/", {item(1, "XXX", "")}},
      {"bare_marker", "# TODO\n# FIXME(bob)", {item(1, "TODO", ""), item(2, "FIXME", "", "bob")}},
      {"slashes_after_a_letter_open_nothing", "total = a//b  # TODO y", {item(1, "TODO", "y")}},
      {"opener_needs_white_space_before", "a#TODO x\nx--BUG y", {}},
      {"opener_at_line_start", "#TODO x", {item(1, "TODO", "x")}},
      {"opener_after_unicode_space", "x\u00a0# HACK nbsp", {item(1, "HACK", "nbsp")}},
      {"html_opener_anywhere", "x<!--BUG: b-->", {item(1, "BUG", "b")}},
      {"search_goes_on_after_a_comment_without_marker", "// see # TODO z", {item(1, "TODO", "z")}},
      {"one_item_per_line", "// TODO a // FIXME b", {item(1, "TODO", "a // FIXME b")}},
      {"closers_trimmed", "// TODO: a -->  */ ", {item(1, "TODO", "a")}},
      {"doc_block_over_lines",
       "/**\n * TODO: document\n */\nint a; // FIXME next",
       {item(2, "TODO", "document"), item(4, "FIXME", "next")}},
      {"block_line_without_star", "/* one\n   TODO two */\nx TODO three", {item(2, "TODO", "two")}},
      {"block_line_scanned_for_openers_too", "/* one\n plain # XXX here\n*/", {item(2, "XXX", "here")}},
      {"crlf_lines", "# TODO a\r\n# FIXME b\r\n", {item(1, "TODO", "a"), item(2, "FIXME", "b")}},
      {"long_text_cut_at_200_code_points",
       "// TODO: " + [] {
         // The character takes two bytes in UTF-8, so this is 500 bytes; the expected cut leaves
         // 200 characters in 400 bytes. Counting bytes would keep only half of that.
         std::string s;
         for (int i = 0; i < 250; ++i) s += "\u00e9";
         return s;
       }(),
       {item(1, "TODO", [] {
          std::string s;
          for (int i = 0; i < 200; ++i) s += "\u00e9";
          return s;
        }())}},
  };
  for (const TextCase& c : cases) EXPECT_EQ(scan_text(c.content, "f"), c.items) << c.label;
}

// The scan passes over lines without a marker, "/*" or "*/"; texts built from the pieces that
// decide comments and items must give what walking every line gives.
TEST(TodoScan, PassingOverLinesChangesNothing) {
  // Whole tokens stand beside parts of them: "*" and "/" drawn in a row make a closer, while "TOD"
  // is a near miss that no other piece completes. The newline is listed twice, so it is drawn
  // twice as often and the texts get more lines.
  const std::vector<std::string_view> pieces = {"/*",   "*/",  "/**", "//",   "#",     "--",   "<!--", "-->",
                                                "TODO", "FIXME", "BUG", "XXX", "HACK", "TODO(", "(a)", ")",
                                                ":",    " ",   "\t",  "x",    "*",     "/",    "\n",   "\n",
                                                "\r\n", "\n * ", "TOD", "\u00a0"};
  // The fixed seed gives the same texts on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 80);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // The length is drawn once, as the loop starts; a draw of 0 tests the empty text.
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    // ASSERT stops at the first text that differs, so the message shows one input instead of up to
    // 5000.
    ASSERT_EQ(scan_text(text, "f"), scan_text_every_line(text, "f")) << text;
  }
}

TEST(TodoScan, FindCommentOpener) {
  // The offset in found is the one just past the opener, where the comment's text begins, not
  // where the opener starts.
  struct Case {
    std::string_view line;
    std::size_t start;
    std::string_view opener;
    std::optional<OpenerMatch> found;
  };
  using enum CommentKind;
  // In "a//b // c" the slashes at 1 follow a letter and are refused; the pair at 5 follows a
  // space, so the answer is 7. Starting at 1 in "# a # b" leaves out the first "#" and finds the
  // one at 4, giving 5. "<!--" needs no white space before it, so "a<!--" gives 5.
  const std::vector<Case> cases = {
      {"a//b // c", 0, "//", OpenerMatch{7, Line}},
      {"x/* y", 0, "/*", std::nullopt},
      {"x /* y", 0, "/*", OpenerMatch{4, Block}},
      {"<!--x", 0, "<!--", OpenerMatch{4, Line}},
      {"a<!--", 0, "<!--", OpenerMatch{5, Line}},
      {"# a # b", 1, "#", OpenerMatch{5, Line}},
      {"# a", 1, "#", std::nullopt},
      {"\t--x", 0, "--", OpenerMatch{3, Line}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_comment_opener(c.line, c.start, c.opener), c.found) << c.line;
}

TEST(TodoScan, ALongLineOfCommentsWithoutMarkersEndsInItsItem) {
  std::string line;
  // A million bytes on one line with 200000 openers and no marker until the end. The search must
  // go on after each opener from where it stands; starting again from the line's beginning would
  // make the time grow with the square of the length.
  for (int i = 0; i < 200000; ++i) line += "a #b ";
  line += "# TODO z";
  EXPECT_EQ(scan_text(line, "f"), std::vector<TodoItem>{item(1, "TODO", "z")});
  // Owners never closed, and then one that is.
  std::string unclosed;
  // The line holds 100000 "(" and no ")". Looking for the closer as far as the line's end from
  // each marker would again take quadratic time.
  for (int i = 0; i < 100000; ++i) unclosed += "# TODO(x ";
  EXPECT_TRUE(scan_text(unclosed, "f").empty());
  // The first owner runs to the first ')' of the line.
  const auto closed = scan_text(unclosed + "# FIXME(y) z", "f");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].marker, "TODO");
  EXPECT_EQ(closed[0].text, "z");
  EXPECT_TRUE(closed[0].owner->ends_with("# FIXME(y"));
}

TEST(TodoScan, FilesThatAreNotTextAndLinesPastTheLimit) {
  TempDir dir;
  // The length is passed because the literal holds a NUL, at which a plain C string would end: ten
  // bytes of comment line, the NUL and a newline make 12.
  test::write_file(dir / "nul.ts", std::string("// TODO a\n\0\n", 12));
  // The byte e9 followed by a newline is not valid UTF-8, so the whole file gives nothing,
  // although the marker before it is plain ASCII.
  test::write_file(dir / "latin1.py", "# TODO caf\xe9\n");
  std::string many;
  for (std::size_t i = 1; i < kMaxLinesPerFile; ++i) many += "x\n";
  many += "# TODO last\n# TODO beyond\n";
  test::write_file(dir / "many.sh", many);
  fs::create_directory(dir / "src");
  test::write_file(dir / "src/a.go", "// BUG: b\n");
  // Results come back one for each path in the order given, failures included, so an index here is
  // an index into the argument.
  const auto got = scan(pool(), {dir / "nul.ts", dir / "latin1.py", dir / "many.sh", dir / "missing.rs", dir / "src/a.go"},
                        dir.path());
  ASSERT_EQ(got.size(), 5u);
  // The empty path is what tells a file that was not scanned from one that was scanned and held no
  // item.
  for (std::size_t i : {0, 1, 3}) {
    EXPECT_TRUE(got[i].items.empty()) << i;
    EXPECT_EQ(got[i].scanned_path, std::nullopt) << i;
  }
  // Reaching the line limit is no failure: the items up to it are kept and the file still counts
  // as scanned.
  EXPECT_EQ(got[2].items, (std::vector<TodoItem>{{"many.sh", "last", std::nullopt, "TODO", kMaxLinesPerFile}}));
  EXPECT_EQ(got[2].scanned_path, (dir / "many.sh").string());
  EXPECT_EQ(got[4].items, (std::vector<TodoItem>{{"src/a.go", "b", std::nullopt, "BUG", 1}}));

  // Seen from another root, the same cached file is named relative to that one.
  const auto outside = scan(pool(), {dir / "src/a.go"}, dir / "src");
  EXPECT_EQ(outside.at(0).items.at(0).file, "a.go");
}

// Items are named by where the file really is: a root or a directory given through a link is
// resolved, and a link to a file outside the root names that file whole.
TEST(TodoScan, DisplayPathsFollowLinks) {
  TempDir dir;
  fs::create_directories(dir / "root/src");
  test::write_file(dir / "root/src/a.go", "// TODO a\n");
  test::write_file(dir / "outside.py", "# FIXME o\n");
  fs::create_directories(dir / "rootx");
  test::write_file(dir / "rootx/b.go", "// HACK b\n");
  // Both names now lead to the same directory; the first two cases use one for the file and the
  // other for the root, and the reverse.
  fs::create_directory_symlink(dir / "root", dir / "link");
  fs::create_symlink(dir / "outside.py", dir / "root/out.py");
  // The temporary directory may itself be reached through a link, so the expected name is resolved
  // as well.
  const fs::path real_outside = fs::canonical(dir / "outside.py");
  struct Case {
    fs::path file, root;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {dir / "link/src/a.go", dir / "root", "src/a.go"},
      {dir / "root/src/a.go", dir / "link", "src/a.go"},
      {dir / "root/out.py", dir / "root", real_outside.string()},
      // Files are opened relative to the root: a trailing '/' on it, and a sibling that only
      // shares its name's start, must still find the right file.
      {dir / "root/src/a.go", fs::path(dir / "root").string() + "/", "src/a.go"},
      {dir / "rootx/b.go", dir / "root", fs::canonical(dir / "rootx/b.go").string()},
  };
  for (const Case& c : cases) {
    const auto got = scan(pool(), {c.file}, c.root);
    ASSERT_EQ(got.at(0).items.size(), 1u) << c.file;
    EXPECT_EQ(got[0].items[0].file, c.shown) << c.file << " under " << c.root;
  }
}

TEST(TodoScan, AMarkerIsFoundWhereverItLiesInTheFile) {
  TempDir dir;
  std::vector<fs::path> files;
  // The 48 paddings move the marker on by one byte at a time, through each offset within a 16 or
  // 32 byte block. A search that compares several bytes at once must not lose a marker lying
  // across two blocks.
  for (std::size_t pad = 0; pad < 48; ++pad) {
    files.push_back(dir / ("f" + std::to_string(pad) + ".py"));
    test::write_file(files.back(), std::string(pad, 'x') + "\n# FIXME y\n" + std::string(pad % 7, 'z'));
  }
  const auto got = scan(pool(), files, dir.path());
  for (std::size_t pad = 0; pad < files.size(); ++pad) {
    const std::string name = files[pad].filename().string();
    EXPECT_EQ(got[pad].items, (std::vector<TodoItem>{{name, "y", std::nullopt, "FIXME", 2}})) << pad;
  }
}

// Files are read in steps of some tens of kilobytes, and a stretch without any marker is only
// passed over for the block state it leaves: a file of many steps must give what walking all its
// lines gives, whatever lies across a step's end.
TEST(TodoScan, ALargeFileScansAsItsWholeText) {
  // Lines without a marker: `filler` with closed block comments, `inside` with no closer, each
  // with '*' and '/' about.
  std::string filler, inside;
  // Both texts grow just past 300 KiB, so that each spans several read steps.
  for (int i = 0; filler.size() < (300u << 10); ++i) {
    filler += i % 3 == 0 ? "  a = b * c; /* done */ x\n" : i % 3 == 1 ? "int *p = q / 2; // plain\n" : "# note\r\n";
    inside += i % 3 == 0 ? "  a = b * c;x/*y\n" : i % 3 == 1 ? "int *p = q / 2; // plain\n" : "# note\r\n";
  }
  std::string long_line;
  while (long_line.size() < (300u << 10)) long_line += "a #b ";
  struct FileCase {
    const char* label;
    std::string content;
    bool text;
  };
  std::vector<FileCase> cases = {
      {"a block opened before a stretch ends after it", "/* open\n" + inside + " * TODO inside\n */\n// HACK after\n", true},
      {"a block closed within a stretch", "/* open\n" + inside + "  done */\n" + inside + " * TODO not a comment\n// XXX\n", true},
      {"an opener not after white space is no edge", "/* open\n" + inside + "a/*b\n" + inside + "TODO still inside\n", true},
      {"an opener with its closer after it on the line", "/* a */ /* b\n" + inside + "FIXME(ann): inside b */\n", true},
      {"one long line", long_line + "# TODO z", true},
      {"a NUL far in", "// TODO a\n" + filler + std::string(1, '\0') + "\n", false},
      {"invalid UTF-8 far in", "// TODO a\n" + filler + "caf\xe9\n", false},
      {"a sequence cut short at the end", "// TODO a\n" + filler + "\xe2\x82", false},
  };
  // A marker line and a three-byte character at every offset around a step's end.
  for (std::size_t pad = 0; pad < 12; ++pad) {
    cases.push_back({"across a step's end", std::string((64u << 10) - 6 + pad, 'x') + "\n# TODO \xe2\x82\xac " +
                                                 std::string(pad, 'y') + "\n" + filler + "// BUG b\n", true});
  }
  TempDir dir;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(dir / ("f" + std::to_string(i) + ".c"));
    test::write_file(files.back(), cases[i].content);
  }
  const auto got = scan(pool(), files, dir.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = files[i].filename().string();
    const auto want = cases[i].text ? scan_text_every_line(cases[i].content, name) : std::vector<TodoItem>{};
    EXPECT_EQ(got[i].items, want) << cases[i].label << " " << i;
    EXPECT_EQ(got[i].scanned_path.has_value(), cases[i].text) << cases[i].label << " " << i;
    if (cases[i].text) {
      // Without this a case could pass because both ways find nothing.
      EXPECT_FALSE(want.empty()) << cases[i].label;
    }
  }
}

TEST(TodoScan, LargeFilesOfRandomCommentsScanAsTheirWholeTexts) {
  const std::vector<std::string_view> plain = {"/*", "*/", "/**", "//", "#",  "--", "<!--", "-->", "(a)",  ")",
                                               ":",  " ",  "\t",  "x",  "*",  "/",  "\n",   "\n",  "\r\n", "\n * ",
                                               "TOD", "\u00a0"};
  const std::vector<std::string_view> markers = {"TODO", "FIXME", "BUG", "XXX", "HACK", "TODO("};
  // The draws below use the engine directly with a remainder. The standard fixes the engine's
  // output, so the texts do not depend on the library's distributions.
  std::mt19937 rng(20261216);
  TempDir dir;
  std::vector<fs::path> files;
  std::vector<std::string> texts;
  for (int round = 0; round < 12; ++round) {
    // Stretches of 16 KiB, a third of them holding markers, so that whole read steps hold none.
    std::string text;
    for (int stretch = 0; stretch < 24; ++stretch) {
      const bool marked = rng() % 3 == 0;
      // Pieces are added whole, so a stretch may run a few bytes over; 24 of them make a text of
      // at least 384 KiB.
      const std::size_t end = text.size() + (16u << 10);
      while (text.size() < end) {
        // In a marked stretch about one piece in eight is a marker; elsewhere markers are not
        // drawn at all.
        text += marked && rng() % 8 == 0 ? markers[rng() % markers.size()] : plain[rng() % plain.size()];
      }
    }
    files.push_back(dir / ("r" + std::to_string(round) + ".txt"));
    test::write_file(files.back(), text);
    // The move comes after the write, since text no longer holds its content from here on.
    texts.push_back(std::move(text));
  }
  const auto got = scan(pool(), files, dir.path());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(got[i].items, scan_text_every_line(texts[i], files[i].filename().string())) << i;
  }
}

// Results are stored in runs of files: the least recently used file still leaves first.
TEST(TodoScan, TheCacheKeepsTheFourThousandNinetySixMostRecentFiles) {
  TempDir dir;
  std::vector<fs::path> paths;
  // One file more than the 4096 that are kept.
  for (int i = 0; i < 4097; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".rs"));
    test::write_file(paths.back(), "// TODO x\n");
  }
  // The first file is scanned alone and before the others, which makes it the least recently used
  // when the 4096 after it fill the cache.
  scan(pool(), {paths[0]}, dir.path());
  const std::vector<fs::path> rest(paths.begin() + 1, paths.end());
  scan(pool(), rest, dir.path());
  const std::size_t reads = files_read();
  const auto again = scan(pool(), rest, dir.path());
  // No new read: the whole of rest was still held, so nothing but older entries had left.
  EXPECT_EQ(files_read(), reads);
  EXPECT_EQ(again.back().items, (std::vector<TodoItem>{{"f4096.rs", "x", std::nullopt, "TODO", 1}}));
  scan(pool(), {paths[0]}, dir.path());
  // One more read shows that the first file was pushed out.
  EXPECT_EQ(files_read(), reads + 1);
}

TEST(TodoScan, UnchangedAndTouchedFilesAreNotReadAgain) {
  TempDir dir;
  const fs::path file = dir / "a.rs";
  test::write_file(file, "// TODO one\n");
  const std::vector<TodoItem> one = {{"a.rs", "one", std::nullopt, "TODO", 1}};
  EXPECT_EQ(scan(pool(), {file}, dir.path()).at(0).items, one);
  const std::size_t reads = files_read();
  EXPECT_EQ(scan(pool(), {file}, dir.path()).at(0).items, one);
  // Only the time moves, by five seconds; the bytes stay. The counter below must stand still for
  // this scan as for the one before it.
  set_mtime(file, {mtime_of(file).sec + 5, 0});
  const auto touched = scan(pool(), {file}, dir.path());
  EXPECT_EQ(touched.at(0).items, one);
  EXPECT_EQ(touched.at(0).scanned_path, file.string());
  EXPECT_EQ(files_read(), reads);

  // The new line is one byte longer than the old, so the size differs too and the change does not
  // hang on how finely the file system keeps time.
  test::write_file(file, "// TODO two!\n");
  EXPECT_EQ(scan(pool(), {file}, dir.path()).at(0).items,
            (std::vector<TodoItem>{{"a.rs", "two!", std::nullopt, "TODO", 1}}));
  EXPECT_EQ(files_read(), reads + 1);
  fs::remove(file);
  // A removed file still has its place in the results, but its cached items must not come back.
  EXPECT_TRUE(scan(pool(), {file}, dir.path()).at(0).items.empty());
}

}  // namespace
}  // namespace qor::inspect::scanners::todos
