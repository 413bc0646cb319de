// The harness's symbol hints: which shapes are read and which make the whole value malformed, how
// one hint designates one candidate (name, file by canonical path or by text, line within the
// range), and that narrowing happens only when exactly one candidate is designated.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "lsp_hints/lsp_hints.h"
#include "storage_test_support.h"

namespace qor::lsp_hints {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parser::SymbolMatch;

// Takes a hint from JSON to its effect on a list of symbol candidates. The first tests read values
// through read_lsp_hints, which gives either the whole list or one error text, and through
// parse_lsp_hints, which turns that error into a log line and an empty result. The later ones ask
// hint_matches_candidate whether one hint fits one candidate, then disambiguate_candidates, which
// returns its input unchanged unless the hints narrow it to a single one. The helper candidate()
// and the real files of HintFixture supply the symbols and paths to compare.
struct ReadCase {
  const char* label;
  const char* value;
  std::vector<LspSymbolHint> hints;  // when it reads
  const char* error;                 // when it does not
};

class ReadHints : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadHints, Reads) {
  const ReadCase& c = GetParam();
  auto got = read_lsp_hints(json::parse(c.value));
  // A non-null error marks a row that must be refused with exactly that text; hints is then
  // unused.
  if (c.error) {
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error(), c.error);
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->symbols, c.hints);
  }
}

// Both objects and arrays are read, an array by position: the outer one holds a single element,
// the symbol list, so a bare list of hint objects fails because its first element is a map where
// that list belongs. Lines span u32: 4294967295 is read and 4294967296 refused. The labels become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    LspHints, ReadHints,
    ::testing::Values(
        ReadCase{"object_form", R"({"symbols":[{"name":"Foo","file":"a.ts","line":3,"kind":"class","x":1}],"y":2})",
                 {{"Foo", "a.ts", 3, "class"}}, nullptr},
        ReadCase{"null_kind_and_no_kind", R"({"symbols":[{"name":"A","file":"f","line":0,"kind":null},{"name":"B","file":"g","line":1}]})",
                 {{"A", "f", 0, std::nullopt}, {"B", "g", 1, std::nullopt}}, nullptr},
        ReadCase{"array_forms", R"([[["A","f",4294967295],["B","g",2,"method"]]])",
                 {{"A", "f", 4294967295u, std::nullopt}, {"B", "g", 2, "method"}}, nullptr},
        ReadCase{"empty_list", R"({"symbols":[]})", {}, nullptr},
        ReadCase{"bare_list_of_hints", R"([{"name":"A","file":"f","line":1}])", {},
                 "invalid type: map, expected a sequence"},
        ReadCase{"empty_array", R"([])", {}, "invalid length 0, expected struct LspHints with 1 element"},
        ReadCase{"string", R"("hints")", {}, "invalid type: string \"hints\", expected struct LspHints"},
        ReadCase{"missing_symbols", R"({"hints":[]})", {}, "missing field `symbols`"},
        ReadCase{"symbols_not_list", R"({"symbols":{}})", {}, "invalid type: map, expected a sequence"},
        ReadCase{"negative_line", R"({"symbols":[{"name":"A","file":"f","line":-1}]})", {},
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"line_too_large", R"({"symbols":[{"name":"A","file":"f","line":4294967296}]})", {},
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"line_as_text", R"({"symbols":[{"name":"A","file":"f","line":"3"}]})", {},
                 "invalid type: string \"3\", expected u32"},
        ReadCase{"line_fraction", R"({"symbols":[{"name":"A","file":"f","line":1.5}]})", {},
                 "invalid type: floating point `1.5`, expected u32"},
        ReadCase{"missing_file", R"({"symbols":[{"name":"A","line":1}]})", {}, "missing field `file`"},
        ReadCase{"name_not_text", R"({"symbols":[{"name":7,"file":"f","line":1}]})", {},
                 "invalid type: integer `7`, expected a string"},
        ReadCase{"kind_not_text", R"({"symbols":[["A","f",1,false]]})", {},
                 "invalid type: boolean `false`, expected a string"},
        ReadCase{"hint_array_too_short", R"({"symbols":[["A","f"]]})", {},
                 "invalid length 2, expected struct LspSymbolHint with 3 or 4 elements"},
        ReadCase{"hint_scalar", R"({"symbols":[1]})", {}, "invalid type: integer `1`, expected struct LspSymbolHint"},
        ReadCase{"one_bad_hint_spoils_all", R"({"symbols":[{"name":"A","file":"f","line":1},{"name":"B"}]})", {},
                 "missing field `file`"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LspHints, ParseLogsAndNeverFails) {
  test::LogCapture logs("debug");
  // No data at all is not a fault, so it passes without a log line even at debug level.
  EXPECT_FALSE(parse_lsp_hints(std::nullopt));
  EXPECT_TRUE(logs.lines().empty());

  auto hints = parse_lsp_hints(json::parse(R"({"symbols":[["A","f",1],["B","g",2]]})"));
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->symbols.size(), 2u);
  EXPECT_TRUE(logs.any_contains("lsp_hints: parsed 2 symbol hints"));

  // The bare list from the table above: the caller sees only an empty optional, as it would for
  // absent data, and the reason is left to the log.
  EXPECT_FALSE(parse_lsp_hints(json::parse(R"([{"name":"A","file":"f","line":1}])")));
  EXPECT_TRUE(logs.any_contains("lsp_hints: ignoring malformed data: invalid type: map, expected a sequence"));
}

SymbolMatch candidate(std::string name, std::string file, std::uint32_t start, std::uint32_t end,
                      parser::SymbolKind kind = parser::SymbolKind::Class) {
  SymbolMatch m;
  m.symbol.name = std::move(name);
  m.symbol.kind = kind;
  m.symbol.range = {start, 0, end, 1};
  m.file = std::move(file);
  return m;
}

struct HintFixture : ::testing::Test {
  test::TempDir dir;
  fs::path file;
  std::optional<fs::path> root;
  void SetUp() override {
    fs::create_directories(dir / "src");
    file = dir / "src" / "a.ts";
    // The file must really exist: the path tests rely on it being canonicalised rather than
    // compared as text.
    test::write_file(file, "class Foo {}\n");
    root = dir.path();
  }
};

// Both candidates share name and file, so the hinted line alone tells them apart. Lines are
// compared without an offset: 10 still belongs to 3 to 10, while 31 is past 20 to 30. A hint's
// kind plays no part, as the function hint still finds a class.
TEST_F(HintFixture, OneHintDesignatesOneCandidate) {
  auto first = candidate("Foo", file.string(), 3, 10);
  auto second = candidate("Foo", file.string(), 20, 30);
  struct Case {
    const char* label;
    LspSymbolHint hint;
    bool first, second;
  };
  const Case cases[] = {
      {"line_inside_second", {"Foo", file.string(), 21, std::nullopt}, false, true},
      {"both_range_ends_count", {"Foo", file.string(), 10, std::nullopt}, true, false},
      {"one_past_end", {"Foo", file.string(), 31, std::nullopt}, false, false},
      {"other_name", {"Bar", file.string(), 5, std::nullopt}, false, false},
      {"kind_is_not_compared", {"Foo", file.string(), 5, "function"}, true, false},
      {"file_uri", {"Foo", "file://" + file.string(), 25, std::nullopt}, false, true},
      {"relative_to_project_root", {"Foo", "src/a.ts", 4, std::nullopt}, true, false},
      {"dotted_path_canonicalises", {"Foo", (dir / "src" / ".." / "src" / "a.ts").string(), 4, std::nullopt}, true,
       false},
      {"other_existing_file", {"Foo", (dir / "src").string(), 4, std::nullopt}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hint_matches_candidate(first, c.hint, root), c.first) << c.label;
    EXPECT_EQ(hint_matches_candidate(second, c.hint, root), c.second) << c.label;
  }
}

// Paths that cannot be canonicalised (gone, or relative without a root) are compared as text.
TEST(LspHintsText, FallsBackToSlashBoundedSuffixes) {
  auto at = [](std::string file) { return candidate("Foo", std::move(file), 0, 5); };
  struct Case {
    const char* hint_file;
    const char* candidate_file;
    bool matches;
  };
  const Case cases[] = {
      {"src/a.ts", "/gone/app/src/a.ts", true},
      {"src\\a.ts", "/gone/app/src/a.ts", true},
      {"C:\\gone\\app\\src\\a.ts", "C:/gone/app/src/a.ts", true},
      {"a.ts", "/gone/app/data.ts", false},
      {"/gone/app/src/a.ts", "src/a.ts", true},
      {"", "/gone/a.ts", false},
      {"file://src/a.ts", "/gone/src/a.ts", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hint_matches_candidate(at(c.candidate_file), {"Foo", c.hint_file, 1, std::nullopt}, std::nullopt),
              c.matches)
        << c.hint_file << " vs " << c.candidate_file;
  }
}

TEST_F(HintFixture, RelativeHintsDoNotDependOnTheWorkingDirectory) {
  // A file of the same relative name below the working directory must not decide the match.
  test::TempDir elsewhere;
  fs::create_directories(elsewhere / "src");
  test::write_file(elsewhere / "src" / "a.ts", "class Foo {}\n");
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the expectation
  // and the later tests.
  fs::current_path(elsewhere.path());
  const bool matched = hint_matches_candidate(candidate("Foo", file.string(), 0, 5), {"Foo", "src/a.ts", 1, std::nullopt}, root);
  fs::current_path(cwd);
  // Resolved against the working directory, src/a.ts would name the copy in elsewhere and the
  // match would fail.
  EXPECT_TRUE(matched);
}

TEST_F(HintFixture, DisambiguationNarrowsOnlyToExactlyOne) {
  auto other = dir / "src" / "b.ts";
  test::write_file(other, "class Foo {}\n");
  const std::vector<SymbolMatch> two = {candidate("Foo", file.string(), 3, 10), candidate("Foo", file.string(), 20, 30),
                                        candidate("Foo", other.string(), 0, 5)};
  auto hints = [&](std::vector<LspSymbolHint> h) { return LspHints{std::move(h)}; };

  auto one = disambiguate_candidates(two, hints({{"Foo", file.string(), 21, std::nullopt}}), root);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], two[1]);

  // A later hint still counts when an earlier one designates nothing.
  auto later = disambiguate_candidates(
      two, hints({{"Foo", file.string(), 15, std::nullopt}, {"Foo", other.string(), 2, std::nullopt}}), root);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], two[2]);

  EXPECT_EQ(disambiguate_candidates(two, hints({{"Foo", file.string(), 21, std::nullopt}, {"Foo", file.string(), 4, std::nullopt}}), root),
            two);
  EXPECT_EQ(disambiguate_candidates(two, hints({{"Foo", file.string(), 15, std::nullopt}}), root), two);
  EXPECT_EQ(disambiguate_candidates(two, hints({}), root), two);

  // One candidate stays, designated or not.
  const std::vector<SymbolMatch> single = {two[0]};
  // The hint names b.ts and so fits nothing here, yet the sole candidate is not dropped.
  EXPECT_EQ(disambiguate_candidates(single, hints({{"Foo", other.string(), 2, std::nullopt}}), root), single);
}

}  // namespace
}  // namespace qor::lsp_hints
