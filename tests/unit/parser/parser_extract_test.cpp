// The extraction framework: the signature, range and de-duplication rules every extractor
// shares, the compile-once query cells (and what a query that fails to compile does), and the
// driver's answer for languages without an extractor and for text that does not match its tree.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "parser/extract.h"
#include "parser/extract_typescript.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

// The first node of a kind in pre-order.
TSNode find_kind(TSNode node, std::string_view kind) {
  // The node itself is tested before its children, so an outer match wins over one nested inside
  // it. The kind is a string_view, so the comparison goes by content and not by pointer.
  if (ts_node_type(node) == kind) return node;
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    // A null result only means that this subtree holds no match, and the loop goes on with the
    // next child.
    TSNode found = find_kind(ts_node_child(node, i), kind);
    if (!ts_node_is_null(found)) return found;
  }
  // A zeroed TSNode has no id, which is what ts_node_is_null tests, so callers must check for it
  // before they use the result.
  return TSNode{};
}

// A signature is the first line of the text, less one opening brace at its end and the white space
// around that brace. Leading indentation stays.
TEST(SignatureRule, FirstLineWithoutOpeningBrace) {
  struct Case {
    const char* text;
    const char* signature;
  };
  // For "type X = {\r\n  a: 1 }" the first line is "type X = {\r"; the carriage return counts as
  // white space after the brace, which leaves "type X =". "f() {}" ends in a closing brace and
  // stays whole, "a {{" loses one brace only, and a text that starts with a line break has an
  // empty first line.
  const Case cases[] = {
      {"fn main() {\n}", "fn main()"},
      {"class A extends B   {\n  x = 1;\n}", "class A extends B"},
      {"f() {}", "f() {}"},
      {"\nfn later() {}", ""},
      {"type X = {\r\n  a: 1 }", "type X ="},
      {"  indented {", "  indented"},
      {"a {{", "a {"},
      {"x {  \t", "x"},
      {"text\xc2\xa0{\xe2\x80\x83", "text"},  // no-break space and em space are white space too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_of_text(c.text), c.signature) << c.text;
}

// The key is name, kind and start line together. The end line is not part of it, so two entries
// that differ only there count as duplicates.
TEST(Dedup, KeepsFirstOfSameNameKindAndStartLine) {
  // Both columns are the same for every symbol made here, so the entries differ only in name, kind
  // and lines.
  auto make = [](std::string name, SymbolKind kind, std::uint32_t line, std::uint32_t end_line) {
    Symbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.range = {line, 0, end_line, 1};
    return s;
  };
  std::vector<Symbol> symbols = {
      make("a", SymbolKind::Function, 1, 5),
      make("a", SymbolKind::Function, 1, 9),   // same key, other end: dropped
      make("a", SymbolKind::Variable, 1, 5),   // other kind: kept
      make("a", SymbolKind::Function, 2, 5),   // other line: kept
      make("b", SymbolKind::Function, 1, 5),
      make("b", SymbolKind::Function, 1, 5),   // dropped
  };
  // Works in place and keeps the order of the survivors: six entries become four, and the index
  // checks below rely on that order.
  dedup_symbols(symbols);
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0].range.end_line, 5u);
  EXPECT_EQ(symbols[1].kind, SymbolKind::Variable);
  EXPECT_EQ(symbols[2].range.start_line, 2u);
  EXPECT_EQ(symbols[3].name, "b");
}

// Lines are zero-based rows, as tree-sitter counts them. The expected start is the row of the
// first attached comment, attribute or decorator, or the definition's own row when nothing is
// attached.
struct RangeCase {
  const char* name;
  LangId lang;
  const char* text;
  const char* definition_kind;  // the first node of this kind is the definition
  std::uint32_t start_line;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RangeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeRule : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeRule, StartsAtTheFirstAttachedLeadingSibling) {
  const auto& c = GetParam();
  // The nodes used below point into this tree, so it must live until the last check.
  Tree tree = test::parse_text(c.lang, c.text);
  TSNode definition = find_kind(tree.root(), c.definition_kind);
  ASSERT_FALSE(ts_node_is_null(definition)) << c.definition_kind;
  SymbolRange range = symbol_range(definition, c.text, c.lang, TreeIndex(tree.root()));
  EXPECT_EQ(range.start_line, c.start_line);
  // Leading siblings move only the start; the end row is still that of the definition node itself.
  EXPECT_EQ(range.end_line, ts_node_end_point(definition).row);
}

// In go_comment_after_blank_line the comment is on row 2, row 3 is blank and the function is on
// row 4, so the range starts at 4. In python_decorated_definition the note on row 0 is left out,
// and the range starts at the first decorator on row 1, though the def is on row 3. In
// typescript_export_and_doc the class node sits inside the export statement, yet both doc comments
// before the export count, which gives 0.
INSTANTIATE_TEST_SUITE_P(
    Languages, RangeRule,
    ::testing::Values(
        RangeCase{"go_comment_attached", LangId::Go, "package p\n\n// Doc.\n// More.\nfunc F() {}\n",
                  "function_declaration", 2},
        RangeCase{"go_comment_after_blank_line", LangId::Go, "package p\n\n// Doc.\n\nfunc F() {}\n",
                  "function_declaration", 4},
        RangeCase{"go_comment_after_white_space_line", LangId::Go, "package p\n// Doc.\n \t\nfunc F() {}\n",
                  "function_declaration", 3},
        RangeCase{"rust_doc_lines_and_attribute", LangId::Rust, "/// a\n/// b\n#[derive(Debug)]\nstruct S;\n",
                  "struct_item", 0},
        RangeCase{"rust_inner_doc_stops", LangId::Rust, "//! crate doc\nfn f() {}\n", "function_item", 1},
        RangeCase{"rust_plain_comment_stops", LangId::Rust, "/// doc\n// plain\nfn f() {}\n", "function_item", 2},
        RangeCase{"lua_triple_dash_taken", LangId::Lua, "--- doc\nfunction f() end\n", "function_declaration", 0},
        RangeCase{"lua_double_dash_not_taken", LangId::Lua, "-- doc\nfunction f() end\n", "function_declaration", 1},
        RangeCase{"python_decorated_definition", LangId::Python, "# note\n@dec\n@other\ndef f():\n    pass\n",
                  "function_definition", 1},
        RangeCase{"java_doc_comment_attached", LangId::Java, "class A {\n  /** Doc. */\n  void f() {}\n}\n",
                  "method_declaration", 1},
        RangeCase{"java_plain_block_comment_not_taken", LangId::Java, "class A {\n  /* x */\n  void f() {}\n}\n",
                  "method_declaration", 2},
        RangeCase{"typescript_export_and_doc", LangId::TypeScript, "/** a */\n/** b */\nexport class C {}\n",
                  "class_declaration", 0}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(SymbolQueries, TypeScriptAndJavaScriptTextsCompileForTheirGrammars) {
  // The exact byte lengths pin the query texts, so any edit that changes a length must update
  // these numbers too.
  EXPECT_EQ(typescript_symbol_query().size(), 1909u);
  EXPECT_EQ(javascript_symbol_query().size(), 1588u);
  EXPECT_TRUE(typescript_symbol_query().starts_with("\n;; function declarations\n"));
  EXPECT_TRUE(javascript_symbol_query().ends_with("\n(export_statement) @export.stmt\n"));
  for (LangId lang : {LangId::TypeScript, LangId::Tsx, LangId::JavaScript}) {
    auto compiled = compile_symbol_query(lang);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_TRUE(compiled->capture_index("export.stmt").has_value());
    EXPECT_FALSE(compiled->capture_index("no.such").has_value());
    // The process-wide cell is built once and then handed out as is.
    const QueryResult* first = symbol_query(lang);
    // Equal pointers alone would also hold for two nulls, so null is ruled out first.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, symbol_query(lang));
  }
  // A language without a symbol query gets an error value that names it.
  auto missing = compile_symbol_query(LangId::Html);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing query for Html");
}

TEST(SymbolQueries, FailedCompileIsKeptAndLoggedOnce) {
  // The capture has to exist before the first get, because that call is the one that logs.
  qor::test::LogCapture capture("error");
  QueryCell cell;
  const char* bad = "\n(function_declaration\n  name: (no_such_node) @fn.name) @fn.def\n";
  // Both results are bound as references, so comparing their addresses shows that the second call
  // returned the stored failure and did not compile again.
  const QueryResult& first = cell.get(LangId::TypeScript, bad);
  const QueryResult& second = cell.get(LangId::TypeScript, bad);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first.error().starts_with("query compile error for TypeScript: ")) << first.error();
  EXPECT_NE(first.error().find("no_such_node"), std::string::npos) << first.error();
  auto lines = qor::test::LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[qor] " + first.error() + "\n");
  EXPECT_EQ(first.error(), "query compile error for TypeScript: Query error at 3:10. Invalid node type no_such_node");
}

// A tree paired with other, shorter bytes (a file replaced between two reads) must not read past
// the text; names come out cut short, never from outside it.
TEST(Extraction, TextShorterThanItsTreeIsNeverReadPastItsEnd) {
  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += "export function handler" + std::to_string(i) + "(x: number) { return x; }\n";
  Tree tree = test::parse_text(LangId::TypeScript, long_text);
  // Each of the first ten lines is 50 bytes long, so 100 bytes keep exactly the functions handler0
  // and handler1. The nodes of the other 48 lie wholly behind the end of the short text.
  std::string short_text = long_text.substr(0, 100);
  auto symbols = extract_symbols(short_text, tree.get(), LangId::TypeScript);
  // The mismatch is not reported as an error; extraction still returns a list.
  ASSERT_TRUE(symbols.has_value());
  for (const auto& s : *symbols) EXPECT_LE(s.name.size(), short_text.size());
}

}  // namespace
}  // namespace qor::parser
