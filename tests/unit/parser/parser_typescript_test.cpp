// Symbols of TypeScript, TSX and JavaScript sources: every field of every symbol (name, kind,
// range, signature, scope chain, exported, parent) for small fixtures that show the rules that
// go wrong in practice: ranges widened over `export` and doc comments, default exports, bound
// functions, class members, overloads, export lists, variables, broken files.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "parser/extract_typescript.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;

// One optional name stands for the whole nesting, so a row can describe at most one enclosing
// scope: "Store" gives the scope chain {"Store"} and the parent "Store", and leaving it out gives
// an empty chain and no parent. The exported flag has no default, so each row has to decide it.
Symbol sym(std::string name, K kind, SymbolRange range, std::string signature, bool exported,
           std::optional<std::string> parent = std::nullopt) {
  Symbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.range = range;
  s.signature = std::move(signature);
  s.exported = exported;
  // The name has to be copied into the chain before the next line moves it away. In the other
  // order the optional would still hold a value, but a moved-from string, and the chain would get
  // unspecified text.
  if (parent) s.scope_chain.push_back(*parent);
  s.parent = std::move(parent);
  return s;
}

// Rows fill this aggregate by position, so a new field belongs at the end and with a default, or
// the existing rows would shift or stop compiling.
struct Case {
  // This becomes the test's name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* name;
  // The extraction call gets nothing but this name and the text, so the extension is what selects
  // the language: .ts, .tsx or .mjs.
  const char* file;
  const char* source;
  std::vector<Symbol> expected;
  bool exact = true;  // false: the expected symbols must be present, others may be too
};

// GoogleTest finds this overload through the namespace of Case, so it must stay beside the type.
// Without it a failing row would be printed as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The range takes in `export` and a doc comment, but the signature starts at the declaration
// itself; only an anonymous default export keeps `export default` in its signature. Functions
// bound in one declaration share its full range, as a and b do with columns 0 to 38. A function
// nested in an exported function counts as exported, while a method of an exported class does not.
// A name already taken can hide a later variable: after the method render, `const render = 1`
// gives no symbol.
const Case kCases[] = {
    {"doc_comment_widens_over_export", "a.ts",
     "/** Loads a file. */\n"
     "export function load(path: string) {\n"
     "  return path;\n"
     "}\n",
     {sym("load", K::Function, {0, 0, 3, 1}, "function load(path: string)", true)}},
    {"arrow_bound_to_exported_const", "a.ts",
     "export const handler = async (req) => {\n"
     "  return req;\n"
     "};\n",
     {sym("handler", K::Function, {0, 0, 2, 2}, "const handler = async (req) =>", true)}},
    {"two_functions_in_one_declaration", "a.ts", "const a = () => 1, b = function () {};\n",
     {sym("a", K::Function, {0, 0, 0, 38}, "const a = () => 1, b = function () {};", false),
      sym("b", K::Function, {0, 0, 0, 38}, "const a = () => 1, b = function () {};", false)}},
    {"anonymous_default_function", "a.ts",
     "export default function () {\n"
     "  return 1;\n"
     "}\n",
     {sym("default", K::Function, {0, 0, 2, 1}, "export default function ()", true)}},
    {"anonymous_default_class_and_its_methods", "a.ts",
     "export default class {\n"
     "  run() {}\n"
     "}\n",
     {sym("default", K::Class, {0, 0, 2, 1}, "export default class", true)}},
    {"default_arrow_is_no_symbol", "a.ts", "export default () => 1;\n", {}},
    {"named_default_export_is_a_declaration", "a.ts", "export default class Main {}\n",
     {sym("Main", K::Class, {0, 0, 0, 28}, "class Main {}", true)}},
    {"exported_by_default_name", "a.ts",
     "function main() {}\n"
     "export default main;\n",
     {sym("main", K::Function, {0, 0, 0, 18}, "function main() {}", true)}},
    {"exported_by_clause_and_alias", "a.js",
     "function main() {}\n"
     "function helper() {}\n"
     "function hidden() {}\n"
     "export { main, helper as run };\n",
     {sym("main", K::Function, {0, 0, 0, 18}, "function main() {}", true),
      sym("helper", K::Function, {1, 0, 1, 20}, "function helper() {}", true),
      sym("hidden", K::Function, {2, 0, 2, 20}, "function hidden() {}", false)}},
    {"function_nested_in_exported_function", "a.ts",
     "export function outer() {\n"
     "  function inner() {}\n"
     "}\n",
     {sym("outer", K::Function, {0, 0, 2, 1}, "function outer()", true),
      sym("inner", K::Function, {1, 2, 1, 21}, "function inner() {}", true)}},
    {"class_and_method", "a.ts",
     "class Store {\n"
     "  get(key) {}\n"
     "}\n",
     {sym("Store", K::Class, {0, 0, 2, 1}, "class Store", false),
      sym("get", K::Method, {1, 2, 1, 13}, "get(key) {}", false, "Store")}},
    {"exported_class_method_stays_private", "a.ts",
     "export class Store {\n"
     "  get(key) {}\n"
     "}\n",
     {sym("Store", K::Class, {0, 0, 2, 1}, "class Store", true),
      sym("get", K::Method, {1, 2, 1, 13}, "get(key) {}", false, "Store")}},
    {"abstract_class_yields_nothing", "a.ts",
     "abstract class Base {\n"
     "  run() {}\n"
     "}\n",
     {}},
    {"method_takes_doc_comment_and_decorators", "a.ts",
     "class Api {\n"
     "  // plain comment\n"
     "  /** Fetches. */\n"
     "  @cached()\n"
     "  @logged\n"
     "  fetch() {}\n"
     "}\n",
     {sym("Api", K::Class, {0, 0, 6, 1}, "class Api", false),
      sym("fetch", K::Method, {2, 2, 5, 12}, "fetch() {}", false, "Api")}},
    {"doc_comment_across_blank_line", "a.ts",
     "/** Doc. */\n"
     "\n"
     "function f() {}\n",
     {sym("f", K::Function, {0, 0, 2, 15}, "function f() {}", false)}},
    {"plain_comment_is_not_taken", "a.ts",
     "// not a doc comment\n"
     "function f() {}\n",
     {sym("f", K::Function, {1, 0, 1, 15}, "function f() {}", false)}},
    {"overloaded_function_yields_the_implementation", "a.ts",
     "export function parse(input: string): number;\n"
     "export function parse(input: number): number;\n"
     "export function parse(input: any): number {\n"
     "  return 0;\n"
     "}\n",
     {sym("parse", K::Function, {2, 0, 4, 1}, "function parse(input: any): number", true)}},
    {"overloaded_method_yields_the_implementation", "a.ts",
     "class P {\n"
     "  run(a: string): void;\n"
     "  run(a: any) {}\n"
     "}\n",
     {sym("P", K::Class, {0, 0, 3, 1}, "class P", false),
      sym("run", K::Method, {2, 2, 2, 16}, "run(a: any) {}", false, "P")}},
    {"typescript_variables", "a.ts",
     "const limit = 10;\n"
     "export const max = 20;\n"
     "let total = items.map((x) => x.size);\n"
     "var legacy = 1;\n"
     "function f() {\n"
     "  const inner = 1;\n"
     "}\n",
     {sym("limit", K::Variable, {0, 0, 0, 17}, "const limit = 10;", false),
      sym("max", K::Variable, {1, 0, 1, 22}, "const max = 20;", true),
      sym("f", K::Function, {4, 0, 6, 1}, "function f()", false)}},
    {"variable_hidden_by_earlier_method_name", "a.ts",
     "class View {\n"
     "  render() {}\n"
     "}\n"
     "const render = 1;\n",
     {sym("View", K::Class, {0, 0, 2, 1}, "class View", false),
      sym("render", K::Method, {1, 2, 1, 13}, "render() {}", false, "View")}},
    {"interface_enum_type_alias", "a.ts",
     "export interface Props {\n"
     "  name: string;\n"
     "}\n"
     "export enum Color {\n"
     "  Red,\n"
     "}\n"
     "export type Id = string;\n",
     {sym("Props", K::Interface, {0, 0, 2, 1}, "interface Props", true),
      sym("Color", K::Enum, {3, 0, 5, 1}, "enum Color", true),
      sym("Id", K::TypeAlias, {6, 0, 6, 24}, "type Id = string;", true)}},
    {"columns_count_bytes", "a.ts", "/* \xc3\xa9 */ const x = 1;\n",
     {sym("x", K::Variable, {0, 9, 0, 21}, "const x = 1;", false)}},
    {"same_name_kind_line_collapse", "a.ts", "function a() {} function a() {}\n",
     {sym("a", K::Function, {0, 0, 0, 15}, "function a() {}", false)}},
    {"tsx_component", "a.tsx", "export const App = () => <div>hi</div>;\n",
     {sym("App", K::Function, {0, 0, 0, 39}, "const App = () => <div>hi</div>;", true)}},
    {"javascript_class_and_variables", "a.mjs",
     "const limit = 10;\n"
     "class Store {\n"
     "  get(key) {}\n"
     "}\n",
     {sym("limit", K::Variable, {0, 0, 0, 17}, "const limit = 10;", false),
      sym("Store", K::Class, {1, 0, 3, 1}, "class Store", false),
      sym("get", K::Method, {2, 2, 2, 13}, "get(key) {}", false, "Store")}},
    {"syntax_error_keeps_what_still_parses", "a.ts",
     "export function ok() {}\n"
     "function broken( {\n"
     "class After {\n",
     {sym("ok", K::Function, {0, 0, 0, 23}, "function ok() {}", true)}},
};

class TypeScriptSymbols : public ::testing::TestWithParam<Case> {};

TEST_P(TypeScriptSymbols, ExtractsEveryField) {
  const Case& c = GetParam();
  auto symbols = test::extract_text(c.file, c.source);
  // A failed extraction has to end the test here, since the lines below dereference the result.
  // The message is built only on failure, so error() is not called on a result that holds symbols.
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message();
  if (c.exact) {
    // Vector equality covers count and order too, so a missing, extra or swapped symbol fails the
    // row; a class, for instance, has to come before its methods.
    EXPECT_EQ(*symbols, c.expected);
  } else {
    // Here the order and any further symbols do not matter, but a wanted symbol must still match
    // as a whole, not just by name.
    for (const auto& want : c.expected) {
      EXPECT_NE(std::find(symbols->begin(), symbols->end(), want), symbols->end()) << ::testing::PrintToString(want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TypeScriptSymbols, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The same text as .ts, .tsx and (where it is plain JavaScript) .js gives the same symbols.
TEST(TypeScriptSymbols, DialectsAgreeOnCommonText) {
  const char* source =
      "/** Entry. */\n"
      "export function start() {}\n"
      "export const stop = () => {};\n"
      "export class Engine {\n"
      "  run() {}\n"
      "}\n"
      "export default function () {}\n";
  // The three calls differ only in the extension, so any difference in the results comes from the
  // choice of dialect.
  auto ts = test::extract_text("a.ts", source);
  auto tsx = test::extract_text("a.tsx", source);
  auto js = test::extract_text("a.js", source);
  ASSERT_TRUE(ts && tsx && js);
  // The five are start, stop, Engine, its method run, and the anonymous function under the name
  // default. Without this count, three equally empty lists would satisfy the comparisons below.
  EXPECT_EQ(ts->size(), 5u);
  EXPECT_EQ(*ts, *tsx);
  EXPECT_EQ(*ts, *js);
}

TEST(TypeScriptSymbols, FunctionValueSearchSeesCallbacksAtAnyDepth) {
  struct Probe {
    const char* source;
    bool expected;
  };
  // The first probe is the negative one. The others place the function inside three nested calls,
  // inside nested object literals, and in the second declarator, where a search that stopped at
  // the first value would miss it.
  const Probe probes[] = {
      {"const a = 1;", false},
      {"const a = f(g(h(() => 1)));", true},
      {"const a = { b: { c: function () {} } };", true},
      {"const a = [1, 2], b = function* () {};", true},
  };
  for (const auto& p : probes) {
    // A TSNode only points into its tree, so the tree has to stay in a local that outlives the use
    // of the node.
    Tree tree = test::parse_text(LangId::TypeScript, p.source);
    TSNode declaration = ts_node_named_child(tree.root(), 0);
    // This makes sure the search starts from the whole `const` declaration and not from some other
    // node. A mismatch ends the entire test, so the remaining probes do not run.
    ASSERT_STREQ(ts_node_type(declaration), "lexical_declaration");
    // The probes have no names, so the source text is what identifies the failing one; the loop
    // then goes on to the next.
    EXPECT_EQ(contains_function_value(declaration), p.expected) << p.source;
  }
}

}  // namespace
}  // namespace qor::parser
