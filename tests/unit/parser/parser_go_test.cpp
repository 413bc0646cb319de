// Symbols of Go sources: every field of every symbol for small fixtures: methods with pointer,
// generic and unnamed receivers, the upper-case export rule (also beyond ASCII), type kinds,
// grouped type declarations, attached and detached comments, and what is never a symbol.

#include <gtest/gtest.h>

#include "parser/extract_go.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

// Ranges are start row, start column, end row and end column, from zero, with the end column just
// past the last byte. Columns count bytes: the method line with the two-byte capital umlaut has 21
// characters but ends at column 22. Types in one group share the range and the signature "type ("
// of the whole declaration. An attached comment widens the range but never enters the signature,
// so Run starts on row 1 and still reads "func Run() {}". A receiver gives the bare type name as
// parent, without pointer star or type parameters.
const test::SymbolCase kCases[] = {
    {"method_with_pointer_receiver", "a.go",
     "package p\n"
     "\n"
     "func (s *Server) Start(ctx context.Context) error {\n"
     "\treturn nil\n"
     "}\n",
     {S("Start", K::Method, {2, 0, 4, 1}, "func (s *Server) Start(ctx context.Context) error", {"Server"}, true)}},
    {"generic_and_unnamed_receivers", "a.go",
     "package p\n"
     "func (s *Stack[T]) push(v T) {}\n"
     "func (Stack) Len() int { return 0 }\n",
     {S("push", K::Method, {1, 0, 1, 31}, "func (s *Stack[T]) push(v T) {}", {"Stack"}),
      S("Len", K::Method, {2, 0, 2, 35}, "func (Stack) Len() int { return 0 }", {"Stack"}, true)}},
    {"functions", "a.go",
     "package p\n"
     "func main() {\n"
     "}\n"
     "func Map[T any](xs []T) []T { return xs }\n",
     {S("main", K::Function, {1, 0, 2, 1}, "func main()"),
      S("Map", K::Function, {3, 0, 3, 41}, "func Map[T any](xs []T) []T { return xs }", {}, true)}},
    {"type_kinds", "a.go",
     "package p\n"
     "type Reader interface {\n"
     "\tRead() error\n"
     "}\n"
     "type point struct {\n"
     "\tx int\n"
     "}\n"
     "type ID int\n"
     "type Handler func(w Writer)\n",
     {S("Reader", K::Interface, {1, 0, 3, 1}, "type Reader interface", {}, true),
      S("point", K::Struct, {4, 0, 6, 1}, "type point struct"),
      S("ID", K::TypeAlias, {7, 0, 7, 11}, "type ID int", {}, true),
      S("Handler", K::TypeAlias, {8, 0, 8, 27}, "type Handler func(w Writer)", {}, true)}},
    {"grouped_type_declaration", "a.go",
     "package p\n"
     "type (\n"
     "\tA int\n"
     "\tb struct{}\n"
     ")\n",
     {S("A", K::TypeAlias, {1, 0, 4, 1}, "type (", {}, true), S("b", K::Struct, {1, 0, 4, 1}, "type (")}},
    {"aliases_constants_variables_are_no_symbols", "a.go",
     "package p\n"
     "type A = B\n"
     "const Max = 10\n"
     "var count int\n",
     {}},
    {"attached_and_detached_comments", "a.go",
     "package p\n"
     "// Run runs.\n"
     "// It returns at once.\n"
     "func Run() {}\n"
     "\n"
     "// Detached.\n"
     "\n"
     "func Other() {}\n",
     {S("Run", K::Function, {1, 0, 3, 13}, "func Run() {}", {}, true),
      S("Other", K::Function, {7, 0, 7, 15}, "func Other() {}", {}, true)}},
    {"export_rule_beyond_ascii", "a.go",
     "package p\n"
     "func (x T) \xc3\x84rger() {}\n"
     "func (x T) _internal() {}\n"
     "func \xc3\xa4rger() {}\n",
     {S("\xc3\x84rger", K::Method, {1, 0, 1, 22}, "func (x T) \xc3\x84rger() {}", {"T"}, true),
      S("_internal", K::Method, {2, 0, 2, 25}, "func (x T) _internal() {}", {"T"}),
      S("\xc3\xa4rger", K::Function, {3, 0, 3, 16}, "func \xc3\xa4rger() {}")}},
};

// The plain tests below use the same suite name without a clash, since GoogleTest registers the
// parameterised ones under the instantiation prefix, as Cases/GoSymbols.
class GoSymbols : public ::testing::TestWithParam<test::SymbolCase> {};

TEST_P(GoSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, GoSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

TEST(GoSymbols, ExportRuleLooksAtTheFirstCharacterOnly) {
  struct Probe {
    const char* name;
    bool exported;
  };
  // A name is exported only when its first character is an upper-case letter. "_Run" fails at the
  // underscore although a capital follows, and an empty name or a first byte that is not valid
  // UTF-8 gives false.
  const Probe probes[] = {
      {"Run", true},          {"run", false},          {"_Run", false},       {"9x", false},   {"", false},
      {"\xce\xa3igma", true},  // Σ
      {"\xcf\x83igma", false},  // σ
      {"\xe6\x97\xa5", false},  // a CJK ideograph has no case
      {"\xff", false},          // not UTF-8
  };
  for (const auto& p : probes) EXPECT_EQ(go_name_is_exported(p.name), p.exported) << p.name;
}

// The third line never closes its parameter list. Tree-sitter recovers from such errors and still
// returns a tree, so the function before it can be extracted.
TEST(GoSymbols, BrokenFileKeepsWhatStillParses) {
  auto symbols = test::extract_text("a.go",
                                    "package p\n"
                                    "func Good() {}\n"
                                    "func broken( {\n");
  ASSERT_TRUE(symbols.has_value());
  // Calling front on an empty vector is undefined, so this check has to stop the test first.
  ASSERT_FALSE(symbols->empty());
  // Only the first symbol is compared; whether recovery also yields something for the broken
  // function is left open.
  EXPECT_EQ(symbols->front(), S("Good", K::Function, {1, 0, 1, 14}, "func Good() {}", {}, true));
}

// Pins the byte length of the query, so an edit that changes it must update the number here.
TEST(GoSymbols, QueryTextIsTheFixedOne) { EXPECT_EQ(go_symbol_query().size(), 352u); }

}  // namespace
}  // namespace qor::parser
