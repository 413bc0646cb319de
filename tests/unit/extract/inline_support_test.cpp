// Parameter substitution (precedence kept, nested functions, shadowing, declared names and
// properties left alone), scope conflicts between an inlined body and its call site, and the
// return count that decides whether a function may be inlined.

#include "extract/inline_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_test_support.h"

namespace qor::extract {
namespace {

using parser::LangId;
using test::parse;

// Checks the text edits and the analyses needed to put a function's body where its call stood.
// substitute_params and parameter_uses take the body as a string with a map from parameter name to
// argument text, so their tests build no tree. has_effects and detect_multiple_returns take a
// node, and detect_scope_conflicts takes the caller's text and tree, the call's byte offset and
// the body as a string. Trees come from the shared parse helper and must stay alive while their
// nodes are in use.
struct SubstituteCase {
  const char* what;
  LangId lang;
  std::string body;
  ParameterMap parameters;
  std::string want;
};

// Brackets depend on where the name stands: `x + 1` gets them as an operand, as in `(x + 1) * 2`,
// but not as the sole argument of `print`. Nested functions are left alone even where they capture
// the parameter, so `() => a` keeps its `a`; parameter_uses reports such captures.
TEST(SubstituteParams, Rewrites) {
  // A replacement may change the length: `a` becomes `(x + 1)`, six bytes longer, so in `return a
  // + a * b;` the second `a` and the `b` no longer sit at their parsed offsets once the first is
  // replaced. The shorthand `{a}` must become `{a: x + 1}`, since `{x + 1}` is not an object
  // literal.
  const SubstituteCase cases[] = {
      {"an empty map leaves the body byte for byte", LangId::JavaScript, "return  a*b ;\r\n", {}, "return  a*b ;\r\n"},
      {"a compound argument keeps its grouping", LangId::Python, "return a * b\n", {{"a", "x + 1"}, {"b", "2"}},
       "return (x + 1) * 2\n"},
      {"the same in javascript", LangId::JavaScript, "return a * b;", {{"a", "x + 1"}, {"b", "2"}},
       "return (x + 1) * 2;"},
      {"primary arguments go in as written", LangId::JavaScript, "return a + b;", {{"a", "1"}, {"b", "f(y)[0].z"}},
       "return 1 + f(y)[0].z;"},
      {"a lone argument needs no brackets", LangId::Python, "print(a)\n", {{"a", "x + 1"}}, "print(x + 1)\n"},
      {"several uses on one line, later ones land right", LangId::JavaScript, "return a + a * b;",
       {{"a", "x + 1"}, {"b", "y"}}, "return (x + 1) + (x + 1) * y;"},
      {"nested arrow and function expression keep their own names", LangId::JavaScript,
       "const f = () => a;\nconst g = function () { return a; };\nreturn a;", {{"a", "x"}},
       "const f = () => a;\nconst g = function () { return a; };\nreturn x;"},
      {"a lambda keeps its own names", LangId::Python, "g = lambda: a\nreturn a\n", {{"a", "x"}},
       "g = lambda: a\nreturn x\n"},
      {"a block that declares the name again keeps it, also before the declaration", LangId::JavaScript,
       "if (c) {\n  use(a);\n  let a = 2;\n  { use(a); }\n}\nreturn a;", {{"a", "x"}},
       "if (c) {\n  use(a);\n  let a = 2;\n  { use(a); }\n}\nreturn x;"},
      {"keyword argument names stay, their values change", LangId::Python, "f(a=a)\n", {{"a", "x"}}, "f(a=x)\n"},
      {"attributes stay, objects change", LangId::Python, "return obj.a\n", {{"a", "x"}, {"obj", "o"}},
       "return o.a\n"},
      {"an attribute target does not declare its object", LangId::Python, "user.name = name\n",
       {{"user", "u"}, {"name", "'bob'"}}, "u.name = 'bob'\n"},
      {"a member property stays", LangId::JavaScript, "return obj.a;", {{"a", "x"}}, "return obj.a;"},
      {"a shorthand property keeps its key", LangId::JavaScript, "return {a, b: a};", {{"a", "x + 1"}},
       "return {a: x + 1, b: (x + 1)};"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_params(c.body, c.parameters, c.lang), c.want) << c.what;
}

// A count of zero does not mean the parameter is unused: a read inside a closure sets
// in_nested_function and adds nothing to the count.
TEST(ParameterUses, CountsNestingAndRebinding) {
  struct Case {
    const char* what;
    LangId lang;
    std::string body;
    // In the order count, in_nested_function, assigned.
    ParameterUse want;  // of parameter `a`
  };
  // An assignment target counts as a use: `a = a + 1; return a;` gives 3, for the target, the read
  // beside it and the return. A loop target such as `for (a of xs)` sets assigned but is not
  // counted. Names declared again by a block, a loop or a closure's parameters are different
  // variables and leave the result untouched.
  const Case cases[] = {
      {"read twice", LangId::JavaScript, "return a * a;", {2, false, false}},
      {"never read", LangId::JavaScript, "return 1;", {0, false, false}},
      {"a shorthand property reads it", LangId::JavaScript, "return {a};", {1, false, false}},
      {"a block declaring it again hides it", LangId::JavaScript, "{ let a = 1; use(a); }\nreturn a;",
       {1, false, false}},
      {"captured by a closure", LangId::JavaScript, "return xs.map((x) => x + a);", {0, true, false}},
      {"a closure's own parameter of that name", LangId::JavaScript, "return xs.map((a) => a + 1);",
       {0, false, false}},
      {"assigned", LangId::JavaScript, "a = a + 1;\nreturn a;", {3, false, true}},
      {"updated", LangId::JavaScript, "a++;\nreturn 0;", {1, false, true}},
      {"a loop variable without a declaration", LangId::JavaScript, "for (a of xs) {}", {0, false, true}},
      {"a loop that declares its own", LangId::JavaScript, "for (const a of xs) { use(a); }", {0, false, false}},
      {"python augmented assignment", LangId::Python, "a += 1\nreturn a\n", {2, false, true}},
      {"python loop variable", LangId::Python, "for a in xs:\n    pass\n", {0, false, true}},
      {"python lambda", LangId::Python, "return list(map(lambda x: x + a, xs))\n", {0, true, false}},
  };
  for (const auto& c : cases) {
    const auto uses = parameter_uses(c.body, {{"a", "v"}}, c.lang);
    // A parameter that is never read still has an entry, with count 0. Stopping here also keeps
    // `at` below from throwing.
    ASSERT_EQ(uses.count("a"), 1u) << c.what;
    const ParameterUse& got = uses.at("a");
    EXPECT_EQ(got.count, c.want.count) << c.what;
    EXPECT_EQ(got.in_nested_function, c.want.in_nested_function) << c.what;
    EXPECT_EQ(got.assigned, c.want.assigned) << c.what;
  }
}

// Creating a closure runs nothing, so `() => next()` has no effects although `next()` has. The
// check must also look below the top node, since `(x = 2)` hides its assignment inside brackets.
TEST(HasEffects, CallsAssignmentsAndAwaitsButNotClosures) {
  struct Case {
    LangId lang;
    std::string expression;
    bool want;
  };
  const Case cases[] = {
      {LangId::JavaScript, "a.b[c] + 1", false}, {LangId::JavaScript, "next()", true},
      {LangId::JavaScript, "new Foo()", true},   {LangId::JavaScript, "i++", true},
      {LangId::JavaScript, "(x = 2)", true},     {LangId::JavaScript, "() => next()", false},
      {LangId::Python, "xs[0] * 2", false},      {LangId::Python, "(y := 3)", true},
      {LangId::Python, "f(x)", true},            {LangId::Python, "lambda: f(x)", false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.lang, c.expression);
    // The root's first named child is the statement, and that statement's first named child is the
    // expression under test.
    TSNode expression = ts_node_named_child(ts_node_named_child(p.root(), 0), 0);
    EXPECT_EQ(has_effects(expression, c.lang), c.want) << c.expression;
  }
}

TEST(DetectScopeConflicts, NamesDeclaredTwice) {
  // Two scopes: `top` and `g` at file level, `param` and `result` inside g.
  const std::string caller = "const top = 1;\nfunction g(param) {\n  const result = 1;\n  foo();\n}\nbar();\n";
  auto p = parse(LangId::JavaScript, caller);
  // The offset alone decides which scope is compared: `foo` lies inside g, `bar` outside every
  // function.
  const auto in_g = static_cast<std::uint32_t>(caller.find("foo"));
  const auto outside = static_cast<std::uint32_t>(caller.find("bar"));

  // The body's `result` would be declared a second time in g, so it is reported with a replacement
  // name, the old one plus `_inlined`.
  EXPECT_EQ(detect_scope_conflicts(p.text, p.tree.get(), in_g, "const result = compute();\nreturn result;",
                                   LangId::JavaScript),
            (std::vector<ScopeConflict>{{"result", "result_inlined"}}));
  // No conflict: a `top` declared inside g merely shadows the file-level one and leaves it
  // unchanged.
  EXPECT_EQ(detect_scope_conflicts(p.text, p.tree.get(), in_g, "let top = 2;", LangId::JavaScript),
            std::vector<ScopeConflict>{});
  // Sorted by bytes; the parameter counts as declared.
  EXPECT_EQ(detect_scope_conflicts(p.text, p.tree.get(), in_g, "let result = 1, param = 2;", LangId::JavaScript),
            (std::vector<ScopeConflict>{{"param", "param_inlined"}, {"result", "result_inlined"}}));
  // Outside every function the whole file's declarations count.
  EXPECT_EQ(detect_scope_conflicts(p.text, p.tree.get(), outside, "let top = 2; let result = 3;", LangId::JavaScript),
            (std::vector<ScopeConflict>{{"result", "result_inlined"}, {"top", "top_inlined"}}));

  // Python has no declaration keyword, so parameters, loop targets and assigned names count as
  // declared. `items` and `item` therefore clash with the inlined assignments, while `other` is
  // new to g.
  auto py = parse(LangId::Python, "def g(items):\n    for item in items:\n        foo(item)\n");
  const auto call = static_cast<std::uint32_t>(py.text.find("foo"));
  EXPECT_EQ(detect_scope_conflicts(py.text, py.tree.get(), call, "item = 1\nitems = 2\nother = 3\n", LangId::Python),
            (std::vector<ScopeConflict>{{"item", "item_inlined"}, {"items", "items_inlined"}}));
}

// Returns of a nested declaration or arrow belong to that inner function, so `function f() {
// function g() { return 1; } return 2; }` counts one. An arrow with an expression body has no
// return statement and counts zero.
TEST(DetectMultipleReturns, Counts) {
  struct Case {
    LangId lang;
    std::string code;
    // Whether there is more than one return, then how many there are.
    ReturnCount want;
  };
  const Case cases[] = {
      {LangId::JavaScript, "(x) => x * 2", {false, 0}},
      {LangId::JavaScript, "function f(a) { if (a) { return 1; } return 2; }", {true, 2}},
      {LangId::JavaScript, "function f() { function g() { return 1; } return 2; }", {false, 1}},
      {LangId::JavaScript, "function f() { const g = () => { return 1; }; return 2; }", {false, 1}},
      {LangId::JavaScript, "function f() { const g = function () { return 1; }; return 2; }", {true, 2}},
      {LangId::Python, "def f(a):\n    if a:\n        return 1\n    return 2\n", {true, 2}},
      {LangId::Python, "def f():\n    def g():\n        return 1\n    return 2\n", {false, 1}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.lang, c.code);
    TSNode statement = ts_node_named_child(p.root(), 0);
    // JavaScript wraps a bare arrow in an expression_statement, which has to be opened to reach
    // the function. A declaration, like a Python `def`, is already the root's child.
    TSNode function = c.lang == LangId::JavaScript && std::string_view(ts_node_type(statement)) == "expression_statement"
                          ? ts_node_named_child(statement, 0)
                          : statement;
    EXPECT_EQ(detect_multiple_returns(function, c.lang), c.want) << c.code;
  }
}

}  // namespace
}  // namespace qor::extract
