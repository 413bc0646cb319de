// The parameters and the return value of a selected range: which names the range needs from its
// function (typed, defaulted and destructured parameters, loop, with, except and catch targets),
// which value it hands back (returns of nested functions excluded, augmented assignments
// included), and walks that survive a tree nested 100,000 deep.

#include "extract/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/inline_support.h"
#include "extract_test_support.h"

namespace qor::extract {
namespace {

using parser::LangId;
using test::lines;
using test::parse;
using ::testing::ElementsAreArray;

struct FreeCase {
  const char* what;
  LangId lang;
  std::string code;
  std::uint32_t first, after;  // 1-based lines, `after` excluded
  // In the order of first use inside the range, not of the signature; the match below is ordered.
  std::vector<std::string> parameters;
  // this and self are reported by this flag and stay out of the parameter list.
  bool this_or_self;
};

// Runs detect_free_variables on whole-line ranges. A name becomes a parameter when the range may
// read a value bound earlier in the enclosing function, so module-level names, builtins and names
// the range binds itself do not count.
TEST(DetectFreeVariables, ParametersOfTheRange) {
  // Whether a name is passed in depends on what comes first. In count = count + 1 the right side
  // reads the old value, so count is a parameter; after count = 0 it is not. An assignment under
  // if c may be skipped, so x is still needed. total += item.price reads total before item, which
  // gives {total, item}. The attribute in obj.attr is not a variable, even though a parameter has
  // the same name, whereas the shorthand { total } reads one.
  const FreeCase cases[] = {
      {"typed and defaulted python parameters; builtins and range locals are not parameters", LangId::Python,
       "def f(a: int, b=2):\n    x = a + b\n    print(len(x), a, b)\n    return x\n", 2, 4, {"a", "b"}, false},
      {"for target before the range and an augmented accumulator", LangId::Python,
       "def f(items, total):\n    for item in items:\n        total += item.price\n    return total\n", 3, 4,
       {"total", "item"}, false},
      {"splat, keyword splat and typed default", LangId::Python,
       "def f(a: int, b: str = '', *rest: int, **kw):\n    g(a, b, rest, kw)\n", 2, 3, {"a", "b", "rest", "kw"},
       false},
      {"with target", LangId::Python,
       "def f(path):\n    with open(path) as fh:\n        data = fh.read()\n    return data\n", 3, 4, {"fh"}, false},
      {"except target", LangId::Python,
       "def f():\n    try:\n        g()\n    except OSError as err:\n        log(err)\n", 5, 6, {"err"}, false},
      {"a name read before the range rebinds it stays a parameter", LangId::Python,
       "def f(count, limit):\n    count = count + 1\n    return count\n", 2, 3, {"count"}, false},
      {"a name bound at the range's level before any read is the range's own", LangId::Python,
       "def f(count):\n    count = 0\n    count += 1\n    return count\n", 2, 4, {}, false},
      {"a name rebound only under a condition keeps its incoming value", LangId::Python,
       "def f(x, c):\n    if c:\n        x = 1\n    print(x)\n", 2, 5, {"c", "x"}, false},
      {"module level has no parameters", LangId::Python, "y = 1\nprint(y)\n", 2, 3, {}, false},
      {"attribute: the object, never the attribute", LangId::Python,
       "def f(obj, attr):\n    print(obj.attr)\n", 2, 3, {"obj"}, false},
      {"a nested def before the range is passed", LangId::Python,
       "def f(xs):\n    def key(x):\n        return x\n    return sorted(xs, key=key)\n", 4, 5, {"xs", "key"}, false},
      {"self in the range", LangId::Python, "class C:\n    def m(self):\n        return self.value\n", 3, 4, {},
       true},
      {"a whole method in the range does not use self", LangId::Python,
       "class C:\n    def g(self):\n        pass\n", 2, 4, {}, false},
      {"a name used twice is listed once, at its first use", LangId::JavaScript,
       "function f(a, b) {\n  g(b, a, b);\n}\n", 2, 3, {"b", "a"}, false},
      {"defaults, rest and destructured parameters", LangId::JavaScript,
       "function f({ name, tags = [] }, sep = ', ', ...rest) {\n  g(name, tags, sep, rest);\n}\n", 2, 3,
       {"name", "tags", "sep", "rest"}, false},
      {"typed and optional typescript parameters", LangId::TypeScript,
       "function f(a: number, b?: string): void {\n  g(a, b);\n}\n", 2, 3, {"a", "b"}, false},
      {"the lone parameter of an arrow function", LangId::JavaScript,
       "function f(people) {\n  people.forEach(p => {\n    g(p.name);\n  });\n}\n", 3, 4, {"p"}, false},
      {"for...of head before the range", LangId::JavaScript,
       "function f(xs) {\n  for (const x of xs) {\n    g(x);\n  }\n}\n", 3, 4, {"x"}, false},
      {"catch parameter", LangId::JavaScript,
       "function f() {\n  try {\n    g();\n  } catch (err) {\n    log(err);\n  }\n}\n", 5, 6, {"err"}, false},
      {"destructured declaration before the range", LangId::JavaScript,
       "function f(o) {\n  const { a, b: [c] } = o;\n  g(a, c);\n}\n", 3, 4, {"a", "c"}, false},
      {"member property is not a name", LangId::JavaScript, "function f(obj) {\n  g(obj.prop);\n}\n", 2, 3,
       {"obj"}, false},
      {"this in the range", LangId::JavaScript, "class C {\n  m() {\n    return this.x;\n  }\n}\n", 3, 4, {}, true},
      {"inside a function expression value", LangId::JavaScript,
       "const f = function (a) {\n  g(a);\n};\n", 2, 3, {"a"}, false},
      {"inside an arrow function value", LangId::JavaScript, "const f = (a) => {\n  g(a);\n};\n", 2, 3, {"a"},
       false},
      {"an arrow declared at the range's start binds its own parameter", LangId::JavaScript,
       "const f = (a) => {\n  return a;\n};\n", 1, 4, {}, false},
      {"an object shorthand reads its name", LangId::JavaScript,
       "function f(total) {\n  g({ total });\n}\n", 2, 3, {"total"}, false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.lang, c.code);
    auto r = lines(p.text, c.first, c.after);
    FreeVariables got = detect_free_variables(p.text, p.tree.get(), r.start, r.end, c.lang);
    EXPECT_THAT(got.parameters, ElementsAreArray(c.parameters)) << c.what;
    EXPECT_EQ(got.has_this_or_self, c.this_or_self) << c.what;
  }
}

struct ReturnCase {
  const char* what;
  LangId lang;
  std::string code;
  std::uint32_t first, after;
  // Where the search for later reads stops when no function encloses the range; without it a
  // module-level range yields none.
  std::optional<std::uint32_t> fallback_end;
  ReturnKind want;
};

// The rows show an order of precedence. A return with a value makes the kind an expression;
// otherwise a name bound in the range and read later in the same function is handed back;
// otherwise there is nothing. Returns inside nested functions and callbacks belong to those, and a
// bare return does not count.
TEST(DetectReturnValue, KindOfTheRange) {
  // Ends with a read of count, so the result depends on whether the scan may go past the range.
  const std::string module_level = "let count = 0;\ncount = 5;\nconsole.log(count);\n";
  // When several names are read later, the one bound first in the range wins: g(b, a) reads b
  // first, yet a is expected, with Let from its first binding although a = 3 follows. A name
  // declared outside the range and changed inside it is an Assignment, as total is after its let.
  // The conditional return still yields the expression 1 here; it is control_flow_obstacle that
  // refuses a return under an if.
  const ReturnCase cases[] = {
      {"a return statement is the expression, keyword and semicolon removed", LangId::JavaScript,
       "function f(total) {\n  return total;\n}\n", 2, 3, std::nullopt, ReturnKind::expression("total")},
      {"a conditional return", LangId::JavaScript, "function f(a) {\n  if (a) { return 1; }\n  return 2;\n}\n", 2, 3,
       std::nullopt, ReturnKind::expression("1")},
      {"a return inside a callback returns from the callback", LangId::JavaScript,
       "function f(xs) {\n  const ys = xs.map(x => { return x * 2; });\n  return ys;\n}\n", 2, 3, std::nullopt,
       ReturnKind::variable("ys", DeclKind::Const)},
      {"a return inside a nested function expression", LangId::JavaScript,
       "function f(xs) {\n  var ys = xs.map(function (x) { return x; });\n  return ys;\n}\n", 2, 3, std::nullopt,
       ReturnKind::variable("ys", DeclKind::Var)},
      {"a return inside a nested def", LangId::Python,
       "def f(xs):\n    def key(x):\n        return x.size\n    ys = sorted(xs, key=key)\n    return ys\n", 2, 5,
       std::nullopt, ReturnKind::variable("ys", DeclKind::Assignment)},
      {"a bare return passes on to the assignment", LangId::Python,
       "def f():\n    y = compute()\n    if y is None:\n        return\n    print(y)\n", 2, 5, std::nullopt,
       ReturnKind::variable("y", DeclKind::Assignment)},
      {"let", LangId::JavaScript, "function f() {\n  let count = 0;\n  g(count);\n}\n", 2, 3, std::nullopt,
       ReturnKind::variable("count", DeclKind::Let)},
      {"plain assignment", LangId::JavaScript, "function f(count) {\n  count = 5;\n  g(count);\n}\n", 2, 3,
       std::nullopt, ReturnKind::variable("count", DeclKind::Assignment)},
      {"augmented python assignment", LangId::Python,
       "def f(items, total):\n    for item in items:\n        total += item.price\n    return total\n", 3, 4,
       std::nullopt, ReturnKind::variable("total", DeclKind::Assignment)},
      {"the first name used after wins, its first assignment fixes the kind", LangId::JavaScript,
       "function f() {\n  let a = 1;\n  const b = 2;\n  a = 3;\n  g(b, a);\n}\n", 2, 5, std::nullopt,
       ReturnKind::variable("a", DeclKind::Let)},
      {"used only inside the range", LangId::JavaScript, "function f() {\n  const t = 1;\n  g(t);\n}\n", 2, 4,
       std::nullopt, ReturnKind::none()},
      {"used after the function only", LangId::Python, "def f():\n    t = 1\n\nt = 2\nprint(t)\n", 2, 3,
       std::nullopt, ReturnKind::none()},
      {"a shorthand after the range reads the variable", LangId::JavaScript,
       "function f(items) {\n  let total = 0;\n  for (const i of items) total += i;\n  return {total};\n}\n", 3, 4,
       std::nullopt, ReturnKind::variable("total", DeclKind::Assignment)},
      {"module level without a scope end", LangId::JavaScript, module_level, 1, 3, std::nullopt, ReturnKind::none()},
      {"module level up to the fallback end", LangId::JavaScript, module_level, 1, 3,
       static_cast<std::uint32_t>(module_level.size()), ReturnKind::variable("count", DeclKind::Let)},
  };
  for (const auto& c : cases) {
    auto p = parse(c.lang, c.code);
    auto r = lines(p.text, c.first, c.after);
    EXPECT_EQ(detect_return_value(p.text, p.tree.get(), r.start, r.end, c.fallback_end, c.lang), c.want) << c.what;
  }
}

// Covers what keeps a range from becoming one call. A return is acceptable only with a value and
// as the last statement, and await, yield or a jump to a loop outside cannot be moved into a plain
// function. What belongs to a nested function, or to a loop or switch the range holds whole, is no
// obstacle.
TEST(ControlFlowObstacle, WhatOneCallCannotCarry) {
  struct Case {
    const char* what;
    LangId lang;
    std::string code;
    std::uint32_t first, after;
    std::optional<std::string> why;  // a part of the reason; none: the range can be extracted
  };
  const Case cases[] = {
      {"a return in the middle", LangId::JavaScript,
       "function f(ok, n) {\n  if (!ok) return null;\n  n += 1;\n  return n;\n}\n", 2, 4,
       "`return` on line 2 is not the range's last statement"},
      {"a conditional return as the last statement", LangId::JavaScript,
       "function f(a) {\n  if (a) return 1;\n  return 2;\n}\n", 2, 3, "`return` on line 2"},
      {"a bare return", LangId::JavaScript, "function f(a) {\n  g(a);\n  return;\n}\n", 2, 4,
       "`return` without a value on line 3"},
      {"a bare python return", LangId::Python, "def f(a):\n    g(a)\n    return\n", 2, 4,
       "`return` without a value"},
      {"a last return, a comment after it", LangId::JavaScript,
       "function f(x) {\n  const y = x + 1;\n  return y; // done\n}\n", 2, 4, std::nullopt},
      {"a last return at the end of a python block the range holds whole", LangId::Python,
       "def f(xs):\n    for x in xs:\n        y = x\n        return y\n", 3, 5, std::nullopt},
      {"returns of a callback are its own", LangId::JavaScript,
       "function f(xs) {\n  const ys = xs.map(x => { if (x) return 1; return 2; });\n  return ys;\n}\n", 2, 3,
       std::nullopt},
      {"await", LangId::TypeScript, "async function f(u) {\n  const r = await load(u);\n  return r;\n}\n", 2, 3,
       "awaits on line 2"},
      {"for await", LangId::JavaScript, "async function f(s) {\n  for await (const x of s) g(x);\n}\n", 2, 3,
       "awaits"},
      {"python await", LangId::Python, "async def f(u):\n    r = await load(u)\n    return r\n", 2, 3, "awaits"},
      {"python async with", LangId::Python, "async def f(u):\n    async with u as c:\n        g(c)\n", 2, 4,
       "awaits"},
      {"await inside a nested async arrow is its own", LangId::JavaScript,
       "function f(u) {\n  const p = async () => await load(u);\n  return p;\n}\n", 2, 3, std::nullopt},
      {"yield", LangId::JavaScript, "function* f(xs) {\n  yield xs[0];\n}\n", 2, 3, "yields on line 2"},
      {"python yield", LangId::Python, "def f(xs):\n    yield xs[0]\n", 2, 3, "yields"},
      {"break out of a loop outside", LangId::JavaScript,
       "function f(xs) {\n  for (const x of xs) {\n    if (x) break;\n  }\n}\n", 3, 4,
       "`break` on line 3 leaves a statement outside the range"},
      {"python continue out of a loop outside", LangId::Python,
       "def f(xs):\n    for x in xs:\n        if x:\n            continue\n        g(x)\n", 3, 5, "`continue` on line 4"},
      {"break inside a loop the range holds", LangId::Python,
       "def f(xs):\n    for x in xs:\n        if x:\n            break\n    g(xs)\n", 2, 5, std::nullopt},
      {"break of a switch the range holds", LangId::JavaScript,
       "function f(x) {\n  switch (x) {\n    case 1: g(); break;\n  }\n}\n", 2, 5, std::nullopt},
      {"a labelled continue to a loop outside", LangId::JavaScript,
       "function f(xs) {\n  outer: for (const x of xs) {\n    for (const y of x) { if (y) continue outer; }\n  }\n}\n",
       3, 4, "`continue` on line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse(c.lang, c.code);
    auto r = lines(p.text, c.first, c.after);
    const auto why = control_flow_obstacle(p.text, p.tree.get(), r.start, r.end, c.lang);
    // Checked first because the next block dereferences why; an unexpected reason is printed.
    ASSERT_EQ(why.has_value(), c.why.has_value()) << why.value_or("");
    if (c.why) {
      EXPECT_THAT(*why, ::testing::HasSubstr(*c.why));
    }
  }
}

// Where detect_return_value settles on one name, this function returns the names bound in the
// range whose value is still read later, once each and in order of binding. A name that is bound
// again before its next read is dropped, because the range's value no longer matters.
TEST(BoundNamesReadAfter, EveryValueTheRestReads) {
  struct Case {
    const char* what;
    LangId lang;
    std::string code;
    std::uint32_t first, after;
    std::optional<std::uint32_t> fallback_end;
    std::vector<std::string> names;
  };
  // The order is that of binding: with b, a, b bound and g(a, b) after, the answer is {b, a}. A
  // rebinding hides the old value only once it takes effect, so a = 0 hides the earlier a but a =
  // a + 1 reads it first. A later for target or catch parameter hides the name as well. In the
  // token reader row the range binds header_data, header, err and e; only header is read again. A
  // fallback end of 1000 lies past the 24-byte text and is accepted.
  const Case cases[] = {
      {"two assignments read after", LangId::Python, "def f(x):\n    a = x + 1\n    b = x * 2\n    return a + b\n", 2,
       4, std::nullopt, {"a", "b"}},
      {"in order of binding, each once", LangId::JavaScript,
       "function f() {\n  let b = 1;\n  const a = 2;\n  b = 3;\n  g(a, b);\n}\n", 2, 5, std::nullopt, {"b", "a"}},
      {"a for target read after", LangId::Python, "def f(xs):\n    for x in xs:\n        pass\n    return x\n", 2, 4,
       std::nullopt, {"x"}},
      {"a destructured declaration", LangId::JavaScript,
       "function f(o) {\n  const { a, b } = o;\n  return a + b;\n}\n", 2, 3, std::nullopt, {"a", "b"}},
      {"names of a callback's own scope are not the range's", LangId::JavaScript,
       "function f(xs) {\n  const ys = xs.map(x => { const v = x; return v; });\n  const v = 1;\n  return ys + v;\n}\n",
       2, 3, std::nullopt, {"ys"}},
      {"nothing read after", LangId::JavaScript, "function f() {\n  const t = 1;\n  g(t);\n}\n", 2, 4, std::nullopt,
       {}},
      {"module level without a scope end", LangId::Python, "a = 1\nb = 2\nprint(a, b)\n", 1, 3, std::nullopt, {}},
      {"module level to the fallback end", LangId::Python, "a = 1\nb = 2\nprint(a, b)\n", 1, 3, 1000u, {"a", "b"}},
      // Cut from a JWT library's token reader: every later handler binds its own `err`.
      {"each later except rebinds the name before reading it", LangId::Python,
       "def _load(jwt):\n"
       "    try:\n"
       "        header_data = base64url_decode(header_segment)\n"
       "    except (TypeError, binascii.Error) as err:\n"
       "        raise DecodeError(\"Invalid header padding\") from err\n"
       "    try:\n"
       "        header = json.loads(header_data)\n"
       "    except ValueError as e:\n"
       "        raise DecodeError(f\"Invalid header string: {e}\") from e\n"
       "    try:\n"
       "        payload = base64url_decode(payload_segment)\n"
       "    except (TypeError, binascii.Error) as err:\n"
       "        raise DecodeError(\"Invalid payload padding\") from err\n"
       "    return (payload, header)\n",
       2, 10, std::nullopt, {"header"}},
      {"a later assignment rebinds the name before the read", LangId::Python,
       "def f(x):\n    a = x + 1\n    b = x * 2\n    a = 0\n    return a + b\n", 2, 4, std::nullopt, {"b"}},
      {"a read on the right of the rebinding still reads the range's value", LangId::Python,
       "def f(x):\n    a = x + 1\n    b = 2\n    a = a + 1\n    return a + b\n", 2, 4, std::nullopt, {"a", "b"}},
      {"a later loop binds its own target", LangId::Python,
       "def f(xs):\n    x = 0\n    n = len(xs)\n    for x in xs:\n        print(x)\n    return n\n", 2, 4,
       std::nullopt, {"n"}},
      {"a later catch binds its own parameter", LangId::JavaScript,
       "function f() {\n  let e = 1;\n  let n = 2;\n  try { g(); } catch (e) { h(e); }\n  return n;\n}\n", 2, 4,
       std::nullopt, {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse(c.lang, c.code);
    auto r = lines(p.text, c.first, c.after);
    EXPECT_THAT(bound_names_read_after(p.text, p.tree.get(), r.start, r.end, c.fallback_end, c.lang),
                ElementsAreArray(c.names));
  }
}

// A new function's name must not clash where it lands. Besides declarations and imports, a mere
// use counts: g is only called in the text, but a new function g would capture that call. Names
// reached through an object or used as a call's keyword, such as o.size or key=1, and names local
// to another function do not clash.
TEST(NameInUse, WhereTheFunctionLands) {
  struct Case {
    const char* what;
    LangId lang;
    std::string code;
    std::uint32_t line;  // where the function would go (1-based)
    std::string name;
    bool used;
  };
  // The method g lives in the class scope and is reached through an instance, so a top-level g may
  // coexist. In the last row the function would land inside outer, from where the g assigned in
  // other is not visible.
  const Case cases[] = {
      {"a top-level function", LangId::JavaScript, "function f(a) {\n  g(a);\n}\n", 1, "f", true},
      {"a name called somewhere in the file", LangId::JavaScript, "function f(a) {\n  g(a);\n}\n", 1, "g", true},
      {"an import", LangId::Python, "from m import helper\ndef f():\n    pass\n", 2, "helper", true},
      {"a shorthand", LangId::JavaScript, "function f() {\n  return { h };\n}\n", 1, "h", true},
      {"a fresh name", LangId::JavaScript, "function f(a) {\n  g(a);\n}\n", 1, "fresh", false},
      {"a property name", LangId::JavaScript, "function f(o) {\n  return o.size;\n}\n", 1, "size", false},
      {"a python attribute and keyword argument", LangId::Python, "def f(o):\n    return o.size(key=1)\n", 1, "key",
       false},
      {"a python method's name", LangId::Python, "class A:\n    def g(self):\n        pass\n", 1, "g", false},
      {"a name of another function's scope", LangId::Python,
       "def other():\n    g = 1\n\ndef outer():\n    def f():\n        pass\n", 5, "g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse(c.lang, c.code);
    EXPECT_EQ(name_in_use(p.text, p.tree.get(), test::line_start(p.text, c.line), c.name, c.lang), c.used);
  }
}

TEST(DetectReturnValue, KindNames) {
  EXPECT_EQ(return_kind_name(ReturnKind::Kind::Expression), "expression");
  EXPECT_EQ(return_kind_name(ReturnKind::Kind::Variable), "variable");
  EXPECT_EQ(return_kind_name(ReturnKind::Kind::Void), "void");
}

// Tries find_enclosing_function at three offsets around one arrow function: in its body, on the
// variable's name and after the declaration.
TEST(Walkers, EnclosingFunctionIsTheInnermost) {
  auto p = parse(LangId::JavaScript, "const f = () => {\n  g();\n};\n");
  const auto arrow_offset = test::line_start(p.text, 2);
  auto inner = find_enclosing_function(p.root(), arrow_offset, LangId::JavaScript);
  ASSERT_TRUE(inner);
  EXPECT_STREQ(ts_node_type(*inner), "arrow_function");
  // Offset 6 follows "const ", outside the arrow function; the declaration that holds the function
  // is returned instead.
  auto on_name = find_enclosing_function(p.root(), 6, LangId::JavaScript);  // the "f"
  ASSERT_TRUE(on_name);
  EXPECT_STREQ(ts_node_type(*on_name), "lexical_declaration");
  // The last byte is the newline after the semicolon, which no function covers.
  EXPECT_FALSE(find_enclosing_function(p.root(), static_cast<std::uint32_t>(p.text.size() - 1), LangId::JavaScript));
}

// Generated files nest far deeper than any thread's stack holds frames; every walk must get
// through them.
class DeepTree : public ::testing::TestWithParam<LangId> {};

// Sends a list nested 100,000 deep through the walks one after another: free variables, return
// value, declarations, returns, scope conflicts and substitution. A walk that recursed once per
// level would exhaust the stack and end the process, so getting through is part of the check
// besides the results.
TEST_P(DeepTree, WalksHundredThousandLevels) {
  constexpr int kDepth = 100000;
  const LangId lang = GetParam();
  const bool py = lang == LangId::Python;
  // The one name sits at the innermost level, so a walk that gives up early would miss a and fail
  // the checks below.
  const std::string nested = std::string(kDepth, '[') + "a" + std::string(kDepth, ']');
  const std::string code = py ? "def f(a):\n    x = " + nested + "\n    return x\n"
                              : "function f(a) {\n  let x = " + nested + ";\n  return x;\n}\n";
  auto p = parse(lang, code);
  ASSERT_TRUE(p.tree);
  auto r = lines(p.text, 2, 3);
  auto free = detect_free_variables(p.text, p.tree.get(), r.start, r.end, lang);
  // a is read at the bottom of the nesting; x is bound by the range itself.
  EXPECT_THAT(free.parameters, ElementsAreArray({"a"}));
  auto returns = detect_return_value(p.text, p.tree.get(), r.start, r.end, std::nullopt, lang);
  EXPECT_EQ(returns.kind, ReturnKind::Kind::Variable);
  NameSet all;
  // Covers the text from 0 to its end, so x is found among the declarations of the function.
  collect_declarations(p.root(), p.text, 0, static_cast<std::uint32_t>(p.text.size()), lang, all);
  EXPECT_TRUE(all.count("x"));
  // The first child of the root is the function itself; starting the count there includes its own
  // return.
  EXPECT_EQ(count_return_statements(ts_node_named_child(p.root(), 0)), 1u);
  // The snippet binds x, which the function already has, giving one conflict.
  EXPECT_EQ(detect_scope_conflicts(p.text, p.tree.get(), r.start, py ? "x = 1\n" : "let x = 1;\n", lang).size(), 1u);
  const std::string body = "x = " + nested + (py ? "\n" : ";\n");
  std::string substituted = substitute_params(body, {{"a", "b"}}, lang);
  // Only the name changes; the brackets around it must come back byte for byte.
  EXPECT_EQ(substituted, "x = " + std::string(kDepth, '[') + "b" + std::string(kDepth, ']') + (py ? "\n" : ";\n"));
}

INSTANTIATE_TEST_SUITE_P(Languages, DeepTree, ::testing::Values(LangId::Python, LangId::JavaScript));

}  // namespace
}  // namespace qor::extract
