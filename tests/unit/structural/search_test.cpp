// Structural search's per-file search and the bounded, ordered concatenation over the pool.

#include "structural/search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_test_support.h"

namespace qor::structural {
namespace {

using sorvel_lang::AstLang;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the structural search on small files written to a scratch directory, first one file at a
// time through search_file, then lists of files through search_files. write() returns the path as
// the string those calls take, and compile() turns pattern text into the form they match with. The
// single-file tests fix the context lines and what counts as searched; the others set a byte
// budget and check that the result is cut short and agrees with its own counts.
std::string write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

sorvel_core::StructuralPattern compile(AstLang lang, const char* pattern) {
  auto p = sorvel_lang::compile_lang_pattern(lang, pattern);
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(AstSearchFile, ContextLines) {
  qor::test::TempDir dir;
  const std::string file = write(dir / "a.ts", "f(1);\nx;\ny;\ng(\n1,\n2);\nz;\nw;\n");
  const struct {
    const char* pattern;
    std::uint64_t context;
    std::vector<std::pair<int, bool>> want;  // (line, is_match) of the first match
  } cases[] = {
      {"f($A)", 2, {{1, true}, {2, false}, {3, false}}},
      {"g($$$)", 1, {{3, false}, {4, true}, {5, true}, {6, true}, {7, false}}},
      {"g($$$)", UINT64_MAX, {{1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {6, true}, {7, false}, {8, false}}},
  };
  for (const auto& c : cases) {
    auto r = search_file(file, compile(AstLang::TypeScript, c.pattern), AstLang::TypeScript, c.context, kMaxAnswerBytes);
    ASSERT_TRUE(r.searched);
    ASSERT_FALSE(r.matches.empty()) << c.pattern;
    std::vector<std::pair<int, bool>> got;
    for (const auto& l : r.matches[0]["context"]) got.emplace_back(l["line"].get<int>(), l["is_match"].get<bool>());
    EXPECT_EQ(got, c.want) << c.pattern << " context " << c.context;
  }
  // A context of 0 leaves the key out altogether rather than giving an empty list.
  auto none = search_file(file, compile(AstLang::TypeScript, "f($A)"), AstLang::TypeScript, 0, kMaxAnswerBytes);
  EXPECT_FALSE(none.matches[0].contains("context"));
}

TEST(AstSearchFile, UnreadableOrInvalidUtf8IsNotSearched) {
  qor::test::TempDir dir;
  // The bytes 0xFF and 0xFE never occur in UTF-8. The call before them is valid code that fits the
  // pattern, so the empty result shows that the file is refused as a whole.
  const std::string bad = write(dir / "bad.ts", "f(1); \xff\xfe");
  auto r = search_file(bad, compile(AstLang::TypeScript, "f($A)"), AstLang::TypeScript, 0, kMaxAnswerBytes);
  EXPECT_FALSE(r.searched);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_FALSE(search_file((dir / "gone.ts").string(), compile(AstLang::TypeScript, "f($A)"), AstLang::TypeScript, 0,
                           kMaxAnswerBytes)
                   .searched);
}

// The bound cuts at the same match whatever the budget falls on and however the pool ran.
TEST(AstSearchFiles, TruncationIsDeterministicAndCountsDescribeTheListing) {
  qor::test::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Numbers are unique across the files, as j stays below 100: file 3, call 7 is call(307). A
    // match out of place therefore differs from the full listing.
    for (int j = 0; j < 20; ++j) text += "call(" + std::to_string(i * 100 + j) + ");\n";
    files.push_back(write(dir / ("f" + std::to_string(i) + ".ts"), text));
  }
  const auto pattern = compile(AstLang::TypeScript, "call($A)");
  const SearchOutcome all = search_files(files, pattern, AstLang::TypeScript, 0);
  ASSERT_EQ(all.matches.size(), 800u);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.files_with_matches, 40u);
  EXPECT_EQ(all.files_searched, 40u);

  for (std::size_t budget : {std::size_t{1}, std::size_t{5000}, std::size_t{40000}, std::size_t{77777}}) {
    const SearchOutcome first = search_files(files, pattern, AstLang::TypeScript, 0, budget);
    EXPECT_TRUE(first.truncated);
    ASSERT_LT(first.matches.size(), 800u);
    // The listing is a prefix of the full one.
    for (std::size_t i = 0; i < first.matches.size(); ++i) EXPECT_EQ(first.matches[i], all.matches[i]);
    // Rounds up, as each file holds 20 matches and the last one listed may be cut: 45 matches give
    // 64 / 20 = 3 files, and none gives 19 / 20 = 0.
    const std::size_t files_listed = (first.matches.size() + 19) / 20;
    EXPECT_EQ(first.files_with_matches, files_listed);
    for (int run = 0; run < 5; ++run) {
      const SearchOutcome again = search_files(files, pattern, AstLang::TypeScript, 0, budget);
      EXPECT_EQ(again.matches, first.matches) << budget;
      EXPECT_EQ(again.files_searched, first.files_searched);
    }
  }
}

TEST(AstSearchFiles, AMetaVariableOverADeepFileStaysBounded) {
  qor::test::TempDir dir;
  // Every level's node text holds the rest of the file: listing them all would need gigabytes.
  const int depth = 30000;
  const std::string file =
      write(dir / "deep.js", "x = " + std::string(depth, '[') + "1" + std::string(depth, ']') + ";\n");
  const SearchOutcome r = search_files({file}, compile(AstLang::JavaScript, "$A"), AstLang::JavaScript, 0, 1 << 20);
  EXPECT_TRUE(r.truncated);
  EXPECT_GT(r.matches.size(), 0u);
  std::size_t text = 0;
  for (const auto& m : r.matches) text += m["text"].get_ref<const std::string&>().size();
  // The outermost levels are about 60,000 bytes each, so 1 MiB has room for some seventeen of them
  // out of 30,000.
  EXPECT_LE(text, std::size_t{1} << 20);
  EXPECT_EQ(r.files_with_matches, 1u);
}

}  // namespace
}  // namespace qor::structural
