// The pure pieces of the reading tools: outline tree and text, zoom's heading names, labels and
// call annotations, conflict regions, the call extraction and the offset of a line and column.
#include <gtest/gtest.h>

#include "calls/call_sites.h"
#include "edit/primitives.h"
#include "parser_test_support.h"
#include "reading/conflicts.h"
#include "reading/directory_files.h"
#include "reading/outline_tree.h"
#include "reading/zoom.h"

namespace qor {
namespace {

using parser::Symbol;
using parser::SymbolKind;

// Lines are zero-based here, while the texts expected below count from one: a symbol made with 1
// and 8 is printed as 2:9. The columns are fixed at 0 and 1, so tests built on these symbols place
// them by line alone.
Symbol sym(std::string name, SymbolKind kind, std::uint32_t start, std::uint32_t end, std::vector<std::string> scope = {},
           bool exported = false, std::optional<std::string> signature = std::nullopt) {
  Symbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.range = {start, 0, end, 1};
  s.scope_chain = std::move(scope);
  // The parent is the innermost scope, so {"A", "Inner"} gives "Inner". It is read from
  // s.scope_chain because scope has been moved from by now. The check is needed since back() on an
  // empty vector is undefined; a symbol without scopes keeps no parent.
  if (!s.scope_chain.empty()) s.parent = s.scope_chain.back();
  s.exported = exported;
  s.signature = std::move(signature);
  return s;
}

TEST(Outline, SingleFileTextWithSignaturesAndMembers) {
  std::vector<Symbol> symbols = {
      sym("Point", SymbolKind::Class, 1, 8, {}, true, "export class Point"),
      sym("norm", SymbolKind::Method, 4, 6, {"Point"}, false, "norm(): number"),
      sym("area", SymbolKind::Function, 10, 12),
  };
  // A signature takes the place of the name, and area, which has none, falls back to its name. E
  // marks an exported entry, and the dot marks a member one level down.
  EXPECT_EQ(reading::render_single_file("shapes.ts", reading::build_entry_tree(symbols)),
            "shapes.ts\n"
            "  E cls  export class Point 2:9\n"
            "    .- mth  norm(): number 5:7\n"
            "  - fn   area 11:13\n");
}

TEST(Outline, TreePlacement) {
  // Members of members render two levels deeper without the dot; an unknown container puts the
  // member at the top level behind the first pass; the first of two same-named containers wins;
  // a member listed before its container stays at the top level.
  std::vector<Symbol> symbols = {
      sym("early", SymbolKind::Method, 0, 0, {"Late"}),
      sym("A", SymbolKind::Class, 1, 9),
      sym("A", SymbolKind::Class, 10, 12),
      sym("Inner", SymbolKind::Class, 2, 8, {"A"}),
      sym("deep", SymbolKind::Method, 3, 4, {"A", "Inner"}),
      sym("orphan", SymbolKind::Method, 5, 5, {"Nowhere"}),
      sym("Late", SymbolKind::Class, 13, 14),
      sym("x", SymbolKind::Variable, 15, 15, {"A", "Missing"}),
  };
  // Without a parent, "early" would be top level in the first pass; give it none of its own.
  symbols[0].parent.reset();
  std::string out;
  reading::render_entries(reading::build_entry_tree(symbols), 1, out, false);
  EXPECT_EQ(out,
            "  - mth  early 1:1\n"
            "  - cls  A 2:10\n"
            "    .- cls  Inner 3:9\n"
            "      - mth  deep 4:5\n"
            "  - cls  A 11:13\n"
            "  - cls  Late 14:15\n"
            "  - mth  orphan 6:6\n"
            "  - var  x 16:16\n");
}

// text is the whole rendering wanted. name becomes part of the test's name, where GoogleTest takes
// letters, digits and underscores and wants no two rows alike.
struct PlacementCase {
  const char* name;
  std::vector<Symbol> symbols;
  std::string text;
};

class OutlinePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(OutlinePlacement, MembersFollowWhatContainsOrQualifiesThem) {
  std::string out;
  reading::render_entries(reading::build_entry_tree(GetParam().symbols), 1, out, false);
  EXPECT_EQ(out, GetParam().text);
}

// A member goes under the same-named container whose lines hold it, and failing that under one
// that matches by name. In scala_companion, apply (19 to 20) lies in the second OParser (16 to 21)
// and so does not join the first. In cpp_class_in_file the method at 5 to 6 lies outside the class
// at 0 to 3 and goes under it by name.
const PlacementCase kPlacements[] = {
    // Out-of-class definitions of a class declared elsewhere: the constructor is a member of
    // `Tree`, not the `Tree` its siblings belong to.
    {"cpp_out_of_class",
     {sym("Tree", SymbolKind::Method, 2, 4, {"Tree"}), sym("~Tree", SymbolKind::Method, 6, 11, {"Tree"}),
      sym("UnwrapTree", SymbolKind::Method, 13, 19, {"Tree"})},
     "  - mth  Tree 3:5\n  - mth  ~Tree 7:12\n  - mth  UnwrapTree 14:20\n"},
    // The class itself in the file: qualified definitions outside its body still go under it.
    {"cpp_class_in_file",
     {sym("Tree", SymbolKind::Class, 0, 3), sym("Tree", SymbolKind::Method, 5, 6, {"Tree"}),
      sym("UnwrapTree", SymbolKind::Method, 8, 9, {"Tree"})},
     "  - cls  Tree 1:4\n    .- mth  Tree 6:7\n    .- mth  UnwrapTree 9:10\n"},
    // A companion object and its class: each member under the one that holds it.
    {"scala_companion",
     {sym("OParser", SymbolKind::Class, 11, 14), sym("text", SymbolKind::Method, 12, 13, {"OParser"}),
      sym("OParser", SymbolKind::Class, 16, 21), sym("builder", SymbolKind::Method, 17, 17, {"OParser"}),
      sym("apply", SymbolKind::Method, 19, 20, {"OParser"})},
     "  - cls  OParser 12:15\n    .- mth  text 13:14\n  - cls  OParser 17:22\n    .- mth  builder 18:18\n"
     "    .- mth  apply 20:21\n"},
};
INSTANTIATE_TEST_SUITE_P(Trees, OutlinePlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto& i) { return i.param.name; });

TEST(Outline, KindAbbreviations) {
  // A kind without an abbreviation of its own is cut to its first four characters, as abcdefghijkl
  // becomes abcd; a shorter one such as mod is kept whole.
  const std::pair<const char*, const char*> cases[] = {
      {"function", "fn"}, {"method", "mth"}, {"class", "cls"},       {"interface", "ifc"},   {"type_alias", "type"},
      {"enum", "enum"},   {"property", "prop"}, {"struct", "st"},    {"heading", "h"},       {"variable", "var"},
      {"file_summary", "file"}, {"abcdefghijkl", "abcd"}, {"mod", "mod"},
  };
  for (auto [kind, abbr] : cases) EXPECT_EQ(reading::kind_abbreviation(kind), abbr) << kind;
}

TEST(Outline, FileOutlinesShareDirectoryLines) {
  using reading::FileOutline;
  std::vector<FileOutline> files;
  // The file in util/ is handed over first and printed last, so the output does not follow the
  // order of the input. The entries of b.rs sit one step deeper than those of a.rs because util/
  // adds a level.
  files.push_back({"src/util/b.rs", reading::build_entry_tree({sym("S", SymbolKind::Struct, 0, 3),
                                                                          sym("new", SymbolKind::Method, 1, 2, {"S"})})});
  files.push_back({"src/a.rs", reading::build_entry_tree({sym("main", SymbolKind::Function, 0, 2, {}, true)})});
  EXPECT_EQ(reading::render_file_outlines(std::move(files), 2),
            "src/\n"
            "  a.rs\n"
            "    E fn   main 1:3\n"
            "  util/\n"
            "    b.rs\n"
            "      - st   S 1:4\n"
            "        .- mth  new 2:3\n");
}

TEST(Outline, DirectoryWalkOrderCapsAndSkips) {
  test::TempDir dir;
  const auto root = dir.path();
  // Dot directories are skipped while the dot file .env is kept. The names of skipped directories
  // are matched by case: Build/e is collected and build/f is not, so the test needs a file system
  // that tells the two apart.
  for (const char* rel : {"a.rs", "a/b.rs", "node_modules/x.js", ".git/c", ".hidden/d", ".env", "Build/e", "build/f",
                          "target/g", "vendor/h"}) {
    std::filesystem::create_directories((root / rel).parent_path());
    test::write_file(root / rel, "x");
  }
  // Neither link may show up in the result: following the first would list b.rs a second time
  // under link/, and the second would repeat a.rs.
  std::filesystem::create_symlink(root / "a", root / "link");
  std::filesystem::create_symlink(root / "a.rs", root / "file_link");
  auto files = reading::collect_directory_files(root, nullptr);
  std::vector<std::string> rel;
  for (const auto& p : files.paths) rel.push_back(std::filesystem::path(p).lexically_relative(root).string());
  // The order follows the bytes of the whole relative path: '.' comes before 'B' and 'B' before
  // 'a'. a.rs precedes a/b.rs because '.' is 0x2E and '/' is 0x2F; sorting by path components
  // would put a/b.rs first.
  EXPECT_EQ(rel, (std::vector<std::string>{".env", "Build/e", "a.rs", "a/b.rs"}));
  EXPECT_FALSE(files.walk_truncated);
  EXPECT_FALSE(files.collection_truncated);
}

TEST(Zoom, HeadingNames) {
  // Only the front of the text is stripped: hash signs, spaces and one heading tag from h1 to h6,
  // in either case, opening or closing. What follows the name stays, so "Usage</h2>" keeps its
  // closing tag and "Usage  " its spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"## Usage", "Usage"},        {"  #  Usage", "Usage"},     {"Usage", "Usage"},
      {"<h2>Usage", "Usage"},       {"<H3> Usage", "Usage"},     {"<h2>Usage</h2>", "Usage</h2>"},
      {"</h2>Usage", "Usage"},      {"<h7>Usage", "<h7>Usage"},  {"<div>Usage", "<div>Usage"},
      {"Usage  ", "Usage  "},
  };
  for (auto [in, out] : cases) EXPECT_EQ(reading::normalize_heading_symbol(in), out) << in;
}

TEST(Zoom, CandidateLabels) {
  // A label is the scope chain and the name joined by "::", then the lines counted from one. A
  // symbol on a single line gets one number: 1 to 1 gives 2, while 4 to 6 gives 5-7.
  EXPECT_EQ(reading::candidate_labels({sym("run", SymbolKind::Method, 1, 1, {"A"}),
                                              sym("run", SymbolKind::Method, 4, 6, {"ns", "B"}),
                                              sym("run", SymbolKind::Function, 9, 10)}),
            (std::vector<std::string>{"A::run:2", "ns::B::run:5-7", "run:10-11"}));
}

TEST(Zoom, CallSitesAndOutgoingCalls) {
  // The range 15 to 18 used below is the call g(), right behind the fifteen characters of
  // "function f() { ", so a change at the front of this text moves it.
  const std::string src =
      "function f() { g(); obj.h(); new K(); a.b.c(d(1)); x['q'](); }\n"
      "function g() {}\n";
  auto tree = parser::test::parse_text(parser::LangId::JavaScript, src);
  auto sites = reading::collect_call_sites(tree.root(), src, parser::LangId::JavaScript);
  std::vector<std::string> names;
  for (const auto& s : sites) names.push_back(s.short_name);
  // Sites come in source order with an outer call before the calls in its arguments, so c precedes
  // d. new K() counts as a call, and x['q'] gives its name without the quotes.
  EXPECT_EQ(names, (std::vector<std::string>{"g", "h", "K", "c", "d", "q"}));
  // The container of a range inside f's body is f's declaration.
  auto container = reading::enclosing_container(tree.root(), 15, 18);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->first, 0u);
  auto out = reading::outgoing_calls(sites, *container, {"f", "g", "c"}, "f");
  // The set of names filters the sites: h, K, d and q are not in it and are dropped. The 1 is the
  // line of the call, counted from one.
  EXPECT_EQ(out, (std::vector<reading::CallAnnotation>{{"g", 1}, {"c", 1}}));
  // Languages without calls yield none.
  EXPECT_TRUE(calls::call_node_kinds(parser::LangId::Markdown).empty());
  EXPECT_EQ(calls::call_node_kinds(parser::LangId::Tsx).size(), 4u);
}

// A call on a receiver is annotated with the method it calls, not with the receiver's name.
TEST(Zoom, ReceiverCallsAnnotatedByMethod) {
  const std::string src =
      "class A {\n"
      "  void f() { list.add(1); this.g(); }\n"
      "  void g() {}\n"
      "  void add(int x) {}\n"
      "}\n";
  auto tree = parser::test::parse_text(parser::LangId::Java, src);
  auto sites = reading::collect_call_sites(tree.root(), src, parser::LangId::Java);
  // The offset lies inside f's body, which is itself inside class A, and the container expected is
  // f: the innermost declaration wins. list is in the set of names too, so an annotation by
  // receiver would show up in the result.
  const auto at = static_cast<std::uint32_t>(src.find("list"));
  auto container = reading::enclosing_container(tree.root(), at, at + 4);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->first, src.find("void f"));
  EXPECT_EQ(reading::outgoing_calls(sites, *container, {"A", "f", "g", "add", "list"}, "f"),
            (std::vector<reading::CallAnnotation>{{"add", 2}, {"g", 2}}));
}

// A lone carriage return, a line feed and the pair of both each end a line. A column past the end
// stops before the line break, so column 99 of "ab\r\ncd" gives 2, and a line past the end gives
// the length of the text. In "ab\rcd" the second line starts at 3, so its column 1 is offset 4.
TEST(Edit, LineColToOffset) {
  struct Case {
    std::string_view text;
    std::uint32_t line, col;
    std::size_t offset;
  } cases[] = {
      {"ab\r\ncd", 1, 0, 4}, {"ab\r\ncd", 0, 99, 2}, {"ab\rcd", 1, 1, 4}, {"ab\n", 1, 5, 3},
      {"ab", 7, 0, 2},       {"", 0, 3, 0},          {"a\nbcd\n", 1, 2, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(edit::line_col_to_offset(c.text, c.line, c.col), c.offset) << c.text;
}

TEST(Conflicts, Regions) {
  using reading::ConflictRegion;
  // The region found runs from index 3 to index 6, counted from one as 4 to 7. A second opening
  // marker before any closing one starts the region anew, so "<<<<<<< a" is left out. An end
  // without a start, six signs instead of seven, and a start that is never closed give no region.
  std::vector<std::string_view> lines = {">>>>>>> stray", "<<<<<<",  "<<<<<<< a", "<<<<<<<", "x",
                                         "=======",       ">>>>>>>", "y",         "<<<<<<< never closed"};
  EXPECT_EQ(reading::find_regions(lines), (std::vector<ConflictRegion>{{4, 7}}));
}

}  // namespace
}  // namespace qor
