// The parse cache: its errors, when a cached tree is reused and when the file is parsed again
// (content hash up to 4 MiB, modification time above), its bound, and the in-memory syntax check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "parser/file_parser.h"
#include "parser/fresh_parse.h"
#include "parser/symbol_cache.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using test::TempDir;

std::string big_typescript(std::size_t size, char fill) {
  std::string text = "export function head() {}\n";
  while (text.size() + 80 < size) text += "// " + std::string(76, fill) + "\n";
  text += std::string(size - text.size() - 1, fill == 'x' ? ' ' : '\t');
  text += "\n";
  return text;
}

TEST(FileParser, ErrorsNameTheExtensionOrThePath) {
  TempDir dir;
  test::write_file(dir / "notes.txt", "text");
  test::write_file(dir / "Makefile", "all:");
  FileParser parser;

  auto txt = parser.parse_file_cached(dir / "notes.txt");
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().code(), "invalid_request");
  EXPECT_EQ(txt.error().message(), "invalid request: unsupported file extension: txt");

  auto none = parser.parse_file_cached(dir / "Makefile");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid request: unsupported file extension: <none>");

  auto missing = parser.parse_file_cached(dir / "src/a.ts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "file_not_found");
  EXPECT_EQ(missing.error().message(), "file not found: " + (dir / "src/a.ts").string() + ": No such file or directory");
  EXPECT_EQ(parser.cached_tree_count(), 0u);
}

TEST(FileParser, ReusesTheTreeOfAnUnchangedFileAndKeysByThePathAsGiven) {
  TempDir dir;
  test::write_file(dir / "a.ts", "export const a = 1;\n");
  FileParser parser;
  ASSERT_TRUE(parser.parse_file_cached(dir / "a.ts"));
  auto again = parser.parse_file_cached(dir / "a.ts");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lang, LangId::TypeScript);
  EXPECT_EQ(parser.parse_count(), 1u);

  // Another spelling of the same file is another entry.
  ASSERT_TRUE(parser.parse_file_cached(dir.path() / "." / "a.ts"));
  EXPECT_EQ(parser.parse_count(), 2u);
  EXPECT_EQ(parser.cached_tree_count(), 2u);
}

TEST(FileParser, ContentDecidesUpToFourMebibytes) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "let a = 1;");
  Mtime fixed{1'700'000'000, 5};
  test::set_mtime(path, fixed);
  FileParser parser;
  ASSERT_TRUE(parser.parse_file_cached(path));

  // Touched: same bytes, new time. Still fresh.
  test::set_mtime(path, Mtime{1'700'000'100, 0});
  ASSERT_TRUE(parser.parse_file_cached(path));
  EXPECT_EQ(parser.parse_count(), 1u);

  // Ten other bytes under the very same time stamp: parsed again, and the tree is the new one.
  test::write_file(path, "let b = 22");
  test::set_mtime(path, Mtime{1'700'000'100, 0});
  auto changed = parser.parse_file_cached(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(parser.parse_count(), 2u);
  EXPECT_TRUE(ts_node_has_error(changed->tree.root()) == false);
  EXPECT_EQ(ts_node_end_byte(changed->tree.root()), 10u);
}

TEST(FileParser, ExactlyFourMebibytesIsHashedAndOneMoreIsNot) {
  TempDir dir;
  test::write_file(dir / "at.ts", std::string(kContentHashLimit, ' '));
  test::write_file(dir / "over.ts", std::string(kContentHashLimit + 1, ' '));
  auto at = read_source_file(dir / "at.ts");
  auto over = read_source_file(dir / "over.ts");
  ASSERT_TRUE(at && over);
  EXPECT_EQ(at->stamp.size, kContentHashLimit);
  EXPECT_NE(at->stamp.content_hash, ContentHash{});
  EXPECT_EQ(at->stamp.content_hash, content_hash_of(at->bytes));
  EXPECT_EQ(over->stamp.content_hash, ContentHash{});
}

TEST(FileParser, AboveFourMebibytesSizeAndTimeDecide) {
  TempDir dir;
  auto path = dir / "big.ts";
  const std::size_t size = 5u << 20;
  test::write_file(path, big_typescript(size, 'x'));
  Mtime fixed{1'700'000'000, 123};
  test::set_mtime(path, fixed);
  FileParser parser;
  ASSERT_TRUE(parser.parse_file_cached(path));

  // Other bytes, same size, same time: the cached tree stays.
  test::write_file(path, big_typescript(size, 'y'));
  test::set_mtime(path, fixed);
  ASSERT_TRUE(parser.parse_file_cached(path));
  EXPECT_EQ(parser.parse_count(), 1u);
  EXPECT_TRUE(parse_cache_entry_is_fresh(path, FileStamp{fixed, size, ContentHash{}}, fixed));

  // A newer time makes it stale (a parse of 5 MiB is slow under the sanitizers, so ask the test).
  test::set_mtime(path, Mtime{1'700'000'000, 124});
  EXPECT_FALSE(parse_cache_entry_is_fresh(path, FileStamp{fixed, size, ContentHash{}}, fixed));
}

TEST(FileParser, TreeForSourceNeverPairsOtherBytesWithACachedTree) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "export function long_name_here() {}\nexport function another() {}\n");
  FileParser parser;
  ASSERT_TRUE(parser.parse_file_cached(path));

  // The caller read the file after it was replaced by shorter text: the tree must be of that text.
  SourceFile replaced;
  replaced.bytes = "function f() {}\n";
  replaced.stamp = FileStamp{test::mtime_of(path), replaced.bytes.size(), content_hash_of(replaced.bytes)};
  auto tree = parser.tree_for_source(path, LangId::TypeScript, replaced);
  ASSERT_TRUE(tree);
  EXPECT_EQ(ts_node_end_byte(tree->root()), replaced.bytes.size());
  EXPECT_EQ(parser.parse_count(), 2u);

  auto parsed = parser.parse_source(path);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ts_node_end_byte(parsed->tree.root()), parsed->source.bytes.size());
}

TEST(FileParser, KeepsOnlyTheMostRecentlyUsedTrees) {
  TempDir dir;
  for (const char* name : {"a.ts", "b.ts", "c.ts"}) test::write_file(dir / name, std::string(60, ' '));
  {
    FileParser parser(std::make_shared<SymbolCache>(), std::nullopt, FileParserOptions{2, 1 << 20});
    ASSERT_TRUE(parser.parse_file_cached(dir / "a.ts"));
    ASSERT_TRUE(parser.parse_file_cached(dir / "b.ts"));
    ASSERT_TRUE(parser.parse_file_cached(dir / "a.ts"));  // a is now the most recent
    ASSERT_TRUE(parser.parse_file_cached(dir / "c.ts"));  // b goes
    EXPECT_EQ(parser.cached_tree_count(), 2u);
    EXPECT_EQ(parser.parse_count(), 3u);
    ASSERT_TRUE(parser.parse_file_cached(dir / "a.ts"));
    EXPECT_EQ(parser.parse_count(), 3u);
    ASSERT_TRUE(parser.parse_file_cached(dir / "b.ts"));
    EXPECT_EQ(parser.parse_count(), 4u);
  }
  {
    // By bytes: two 60-byte files do not fit in 100 bytes; the newest always stays.
    FileParser parser(std::make_shared<SymbolCache>(), std::nullopt, FileParserOptions{100, 100});
    ASSERT_TRUE(parser.parse_file_cached(dir / "a.ts"));
    ASSERT_TRUE(parser.parse_file_cached(dir / "b.ts"));
    EXPECT_EQ(parser.cached_tree_count(), 1u);
    ASSERT_TRUE(parser.parse_file_cached(dir / "b.ts"));
    EXPECT_EQ(parser.parse_count(), 2u);
  }
}

TEST(FileParser, FreshnessTestOfAStoredStamp) {
  TempDir dir;
  auto path = dir / "a.rs";
  test::write_file(path, "fn a() {}");
  auto source = read_source_file(path);
  ASSERT_TRUE(source);
  Mtime now = source->stamp.mtime;
  EXPECT_TRUE(parse_cache_entry_is_fresh(path, source->stamp, now));
  test::write_file(path, "fn b() {}");
  EXPECT_FALSE(parse_cache_entry_is_fresh(path, source->stamp, now));
  std::filesystem::remove(path);
  EXPECT_FALSE(parse_cache_entry_is_fresh(path, source->stamp, now));
}

TEST(SyntaxCheck, ParsesTextInMemory) {
  EXPECT_EQ(parse_text_for_path("fn main() {}", "x.rs"), std::optional<bool>(true));
  EXPECT_EQ(parse_text_for_path("fn main( {", "x.rs"), std::optional<bool>(false));
  EXPECT_EQ(parse_text_for_path("const x = ;", "src/a.ts"), std::optional<bool>(false));
  EXPECT_EQ(parse_text_for_path("def f(:\n", "a.py"), std::optional<bool>(false));
  EXPECT_EQ(parse_text_for_path("fn main() {}", "x.txt"), std::nullopt);
}

// A thread's kept parser, used in turn for several languages and after a broken text, gives the
// trees a parser made for each call gives.
TEST(ThreadParser, SameTreesAsAFreshParser) {
  const struct {
    LangId lang;
    std::string_view text;
  } cases[] = {
      {LangId::TypeScript, "export function f(x: number) { return g(x); }\n"},
      {LangId::Python, "def f(:\n"},
      {LangId::TypeScript, "const a = ;\nclass K { m() {} }\n"},
      {LangId::Rust, "fn main() { let v = vec![1]; }\n"},
      {LangId::TypeScript, ""},
      {LangId::Tsx, "const e = <A b={1} />;\n"},
  };
  auto shape = [](const Tree& tree) {
    char* text = ts_node_string(tree.root());
    std::string out(text);
    std::free(text);
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto kept = parse_with_thread_parser(c.lang, c.text, "kept");
      auto fresh = parse_with_fresh_parser(c.lang, c.text, "fresh");
      ASSERT_TRUE(kept && fresh) << c.text;
      EXPECT_EQ(shape(*kept), shape(*fresh)) << c.text << " round " << round;
    }
  }
}

}  // namespace
}  // namespace qor::parser
