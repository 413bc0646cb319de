// The pieces of inline_symbol: which parameters a definition has and where each argument goes,
// where the body's value is, and which node holds the function.

#include "extract/inline_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/file_parser.h"

namespace qor::extract {
namespace {

using parser::LangId;

// Checks the steps that turn a call into the called function's body. Source text goes through
// parse, find_function_node picks the function in the tree, and params_and_body reads it together
// with the text, because nodes hold byte offsets and not characters. build_substitutions then
// binds arguments to the parameters found, and split_body separates the statements from the
// returned value; both are tested here on hand-written data. The tests share no state, and the
// tables print a row's label or input when it fails.
struct Parsed {
  std::string text;
  parser::Tree tree;
};

// The parser is freed on return, which is fine because a tree-sitter tree outlives its parser. The
// text is moved into the result only after parse_text has read it; the tree refers to it by byte
// offset, so the move does not disturb the tree.
Parsed parse(LangId lang, std::string text) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(p.get(), parser::grammar_for_lang(lang));
  parser::Tree tree = parser::parse_text(p.get(), text);
  return Parsed{std::move(text), std::move(tree)};
}

// Shortens the table rows. The reason is the complete error text: build_substitutions hands it
// back unchanged when the call meets such a parameter.
InlineParam unsupported(std::string reason) { return InlineParam::unsupported(std::move(reason)); }

// A form that cannot be inlined still takes its place in the list instead of vanishing. `def f(a,
// /, b, *, c, **kw)` gives six entries, with the bare `/` and `*` at indexes 1 and 3. A method's
// `self` is the exception and gets no entry.
TEST(ParamsAndBody, EveryParameterFormAtItsPosition) {
  struct Case {
    const char* what;
    LangId lang;
    std::string code;
    std::vector<InlineParam> params;
    // The body re-based to column zero: in the optional-parameter row `g();` moves from 8 spaces
    // to 4 and the `if` from 4 to 0. An arrow's expression body gains a `return`, so `x => x + 1`
    // gives `return x + 1;`.
    std::string body;
  };
  const Case cases[] = {
      {"typed and defaulted python parameters count", LangId::Python, "def f(a: int, b=2, c: str = 'x'):\n    return a\n",
       {InlineParam::simple("a"), InlineParam::simple("b", "2"), InlineParam::simple("c", "'x'")}, "return a"},
      {"python star forms cannot be inlined", LangId::Python, "def f(a, /, b, *, c, **kw):\n    return a\n",
       {InlineParam::simple("a"), unsupported("unsupported parameter `/`"), InlineParam::simple("b"),
        unsupported("unsupported parameter `*`"), InlineParam::simple("c"), unsupported("unsupported parameter `**kw`")},
       "return a"},
      {"a method's self is left out; a body on the def line; a docstring dropped", LangId::Python,
       "class C:\n    def m(self, k): return k\n    def n(self):\n        \"\"\"Doc.\"\"\"\n        if self:\n            "
       "pass\n        return 1\n",
       {InlineParam::simple("k")}, "return k"},
      {"nested destructuring reads paths", LangId::JavaScript, "function f({a, b: {c}}, [x, , y], ...rest) {\n  return a;\n}",
       {InlineParam::destructured({{"a", ".a"}, {"c", ".b.c"}}),
        InlineParam::destructured({{"x", "[0]"}, {"y", "[1]"}}), InlineParam::rest("rest")},
       "return a;"},
      {"a destructured rest cannot be read", LangId::JavaScript, "function f({a, ...others}) { return a; }",
       {unsupported("unsupported destructured parameter `{a, ...others}`")}, "return a;"},
      {"typescript defaults and optionals", LangId::TypeScript,
       "function f(a: number = 1, b?: string, this_: T) {\n    if (b) {\n        g();\n    }\n    return a;\n}",
       {InlineParam::simple("a", "1"), InlineParam::simple("b"), InlineParam::simple("this_")},
       "if (b) {\n    g();\n}\nreturn a;"},
      {"an expression body returns", LangId::JavaScript, "const f = x => x + 1;", {InlineParam::simple("x")},
       "return x + 1;"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.lang, c.code);
    // Node type names belong to the grammar, so each language needs its own list. A Python method
    // is a plain function_definition too.
    const std::vector<std::string_view> kinds = c.lang == LangId::Python
                                                    ? std::vector<std::string_view>{"function_definition"}
                                                    : std::vector<std::string_view>{"function_declaration",
                                                                                    "method_definition", "arrow_function"};
    // The first function of the text, or the first method of the Python class.
    const auto at = c.code.find(c.lang == LangId::Python && c.code.rfind("class", 0) == 0 ? "def m" : "");
    // Searching for "" yields 0, so a row normally starts at the first byte, while the class row
    // starts at `def m`, byte 13. In the `const f = x => x + 1;` row byte 0 is the `const`, so the
    // search has to go down from the declaration to the arrow.
    auto function = find_function_node(p.tree.root(), static_cast<std::uint32_t>(at), kinds);
    // Has to be an ASSERT, since the node is dereferenced next; a failure here also ends the
    // remaining rows.
    ASSERT_TRUE(function) << c.what;
    const ParamsAndBody got = params_and_body(*function, p.text, c.lang);
    EXPECT_EQ(got.params, c.params) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
  }
}

// The offset given is where the statement starts, not the function: for `export const f = (a) =>
// a;` it points at `export`, and the arrow lies several nodes deeper. A statement with two
// declarators still yields the arrow of its first one.
TEST(FindFunctionNode, ExportedAndDeclaredArrows) {
  const std::vector<std::string_view> kinds{"function_declaration", "method_definition", "arrow_function"};
  const std::string code = "export const f = (a) => a;\nexport function g() {}\nconst h = () => 1, k = 2;\nconst n = 1;\n";
  auto p = parse(LangId::TypeScript, code);
  // std::pair turns the literals into const char*, so names of different lengths still give pairs
  // of one type, as the braced list requires.
  for (auto [at, kind] : {std::pair{code.find("export const"), "arrow_function"},
                          std::pair{code.find("export function"), "function_declaration"},
                          std::pair{code.find("const h"), "arrow_function"}}) {
    auto node = find_function_node(p.tree.root(), static_cast<std::uint32_t>(at), kinds);
    ASSERT_TRUE(node) << at;
    // The string_view makes this compare characters; two const char* would be compared by address.
    EXPECT_EQ(std::string_view(ts_node_type(*node)), kind);
  }
  // `const n = 1;` holds no function, and the ones earlier in the file must not be returned in its
  // place.
  EXPECT_FALSE(find_function_node(p.tree.root(), static_cast<std::uint32_t>(code.find("const n")), kinds));
}

// The values fill Argument in order: text, keyword name, spread flag, effects flag. The tests set
// the effects flag by hand.
Argument arg(std::string text, bool effects = false) { return {std::move(text), std::nullopt, false, effects}; }
Argument keyword(std::string name, std::string text) { return {std::move(text), std::move(name), false, false}; }
// The text keeps its dots, so it can go into an array literal unchanged, as in `[2, ...xs]`.
Argument spread(std::string text) { return {std::move(text), std::nullopt, true, false}; }

// Python rows fail on a missing or surplus argument, as the call itself would. JavaScript rows
// bind a missing one to `undefined` and drop a surplus one, unless it has effects that would be
// lost with it.
TEST(BuildSubstitutions, BindsEachArgumentToItsParameter) {
  struct Case {
    const char* what;
    LangId lang;
    std::vector<InlineParam> params;
    std::vector<Argument> args;
    extract::ParameterMap want;
    // When set, the binding must fail with exactly this text and `want` is not looked at.
    std::string error;
  };
  const auto a = InlineParam::simple("a");
  const auto b2 = InlineParam::simple("b", "2");
  // Each path is appended to the argument, so ` o ` is trimmed and gives `o.x` and `o.y`. A call
  // is refused: `make().x` and `make().y` would run it twice.
  const auto opts = InlineParam::destructured({{"x", ".x"}, {"y", ".y"}});
  const Case cases[] = {
      {"positions, then the default", LangId::Python, {a, b2}, {arg("v")}, {{"a", "v"}, {"b", "2"}}, ""},
      {"keywords by name, in any order", LangId::Python, {a, b2}, {keyword("b", "1"), keyword("a", "5")},
       {{"a", "5"}, {"b", "1"}}, ""},
      {"an unknown keyword", LangId::Python, {a}, {keyword("z", "1")}, {}, "unknown keyword argument `z`"},
      {"a parameter given twice", LangId::Python, {a}, {arg("1"), keyword("a", "2")}, {},
       "parameter `a` is given twice"},
      {"python needs every argument", LangId::Python, {a}, {}, {}, "missing argument for parameter `a`"},
      {"python takes no extra ones", LangId::Python, {a}, {arg("1"), arg("2")}, {},
       "2 positional arguments given, the function takes 1"},
      {"a javascript default reads the parameters before it", LangId::JavaScript,
       {a, InlineParam::simple("b", "a + 1")}, {arg("x")}, {{"a", "x"}, {"b", "x + 1"}}, ""},
      {"javascript's missing argument is undefined", LangId::JavaScript, {a}, {}, {{"a", "undefined"}}, ""},
      {"an extra plain argument is dropped", LangId::JavaScript, {a}, {arg("1"), arg("2")}, {{"a", "1"}}, ""},
      {"an extra argument with effects is not", LangId::JavaScript, {a}, {arg("1"), arg("g()", true)}, {},
       "argument `g()` has effects, but no parameter takes it"},
      {"a rest parameter gathers spreads too", LangId::JavaScript, {a, InlineParam::rest("r")},
       {arg("1"), arg("2"), spread("...xs")}, {{"a", "1"}, {"r", "[2, ...xs]"}}, ""},
      {"no rest arguments", LangId::JavaScript, {InlineParam::rest("r")}, {}, {{"r", "[]"}}, ""},
      {"a spread cannot fill a plain parameter", LangId::JavaScript, {a}, {spread("...xs")}, {},
       "spread argument `...xs` cannot fill parameter 1"},
      {"destructured from a variable", LangId::JavaScript, {opts}, {arg(" o ")}, {{"x", "o.x"}, {"y", "o.y"}}, ""},
      {"destructured from a call", LangId::JavaScript, {opts}, {arg("make()")}, {},
       "destructured parameter 1 requires a simple variable argument, got `make()`"},
      {"destructured without an argument", LangId::JavaScript, {opts}, {}, {},
       "missing argument for destructured parameter 1"},
      {"an unsupported form", LangId::Python, {unsupported("unsupported parameter `*args`")}, {arg("1")}, {},
       "unsupported parameter `*args`"},
  };
  for (const auto& c : cases) {
    auto got = build_substitutions(c.params, c.args, c.lang);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      // A failed result holds no map, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->map, c.want) << c.what;
  }
  // The set holds parameter names, not argument texts: `a` received `f()`, while `b` received the
  // harmless `1`.
  auto effects = build_substitutions({a, b2}, {arg("f()", true), arg("1")}, LangId::JavaScript);
  ASSERT_TRUE(effects);
  EXPECT_EQ(effects->effectful, (std::unordered_set<std::string>{"a"}));
}

// A return inside a callback belongs to the callback and stays in the statements. One inside an
// `if` would leave the function early, which inlined statements cannot do, so that body is
// refused. A bare `return;` is dropped and leaves no value.
TEST(SplitBody, TheValueIsTheLastTopLevelReturn) {
  struct Case {
    LangId lang;
    std::string body;
    std::string statements;
    std::optional<std::string> value;
    bool refused;
  };
  const Case cases[] = {
      {LangId::JavaScript, "return a + b;", "", "a + b", false},
      {LangId::JavaScript, "log(a);\nreturn {\n  a: 1,\n};", "log(a);", "{\n  a: 1,\n}", false},
      {LangId::JavaScript, "xs.forEach((x) => {\n  return x;\n});", "xs.forEach((x) => {\n  return x;\n});",
       std::nullopt, false},
      {LangId::JavaScript, "if (a) { return 1; }\nlog(a);", "", std::nullopt, true},
      {LangId::JavaScript, "log(a);\nreturn;", "log(a);", std::nullopt, false},
      {LangId::Python, "for i in xs:\n    print(i)\nreturn len(xs)", "for i in xs:\n    print(i)", "len(xs)", false},
  };
  for (const auto& c : cases) {
    auto got = split_body(c.body, c.lang);
    // A refused row is finished after this check; its `statements` and `value` columns are only
    // fillers.
    ASSERT_EQ(!got, c.refused) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->statements, c.statements) << c.body;
    EXPECT_EQ(got->value, c.value) << c.body;
  }
}

// `é` is a legal JavaScript name but not ASCII, so it is turned down along with real expressions
// such as `a.b`.
TEST(IsSimpleIdentifier, AsciiNamesOnly) {
  for (const char* yes : {"a", "_x1", "$el", "Abc"}) EXPECT_TRUE(is_simple_identifier(yes)) << yes;
  for (const char* no : {"", "1a", "a.b", "make()", "é"}) EXPECT_FALSE(is_simple_identifier(no)) << no;
}

}  // namespace
}  // namespace qor::extract
