// The text of an extracted function and of its call: indentation re-based onto the new
// function's level, blank and "\r\n" lines, the return line and the call's form per return kind.

#include "extract/generate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::extract {
namespace {

using parser::LangId;

const edit::IndentStyle kFour = edit::IndentStyle::spaces(4);

TEST(CommonIndent, SharedLeadingWhitespace) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"        a\n            b\n", "        "},
      {"    a\n\n  \n      b", "    "},  // blank lines do not count
      {"\ta\n    b\n", ""},             // tabs and spaces share nothing
      {"\n  \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common_indent(c.text), c.want) << c.text;
  EXPECT_EQ(leading_whitespace(" \t x y"), " \t ");
}

TEST(GenerateFunction, RebasesTheBody) {
  // Lines at 8 and 12 spaces under an empty base indent come out at 4 and 8.
  EXPECT_EQ(generate_function("f", {}, ReturnKind::none(), "        a = 1\n            b = 2\n", "", LangId::Python, kFour),
            "def f():\n    a = 1\n        b = 2");
  // Blank lines come out empty; "\r\n" loses its "\r"; mixed tabs and spaces keep their own.
  EXPECT_EQ(generate_function("g", {"x"}, ReturnKind::none(), "\tone();\r\n   \r\n    two();", "  ",
                              LangId::JavaScript, kFour),
            "  function g(x) {\n      \tone();\n\n          two();\n  }");
  EXPECT_EQ(generate_function("t", {}, ReturnKind::none(), "  a\n  b", "", LangId::Python, edit::IndentStyle::tabs()),
            "def t():\n\ta\n\tb");
}

TEST(GenerateFunction, ReturnLineAndCallPerKind) {
  const std::vector<std::string> ab = {"a", "b"};
  const std::string body = "    total = a + b\n";
  EXPECT_EQ(generate_function("compute", ab, ReturnKind::variable("total", DeclKind::Assignment), body, "",
                              LangId::Python, kFour),
            "def compute(a, b):\n    total = a + b\n    return total");
  EXPECT_EQ(generate_call("compute", ab, ReturnKind::variable("total", DeclKind::Let), "    ", LangId::Python),
            "    total = compute(a, b)");
  EXPECT_EQ(generate_function("compute", ab, ReturnKind::variable("total", DeclKind::Let), "    let total = a + b;",
                              "", LangId::JavaScript, kFour),
            "function compute(a, b) {\n    let total = a + b;\n    return total;\n}");

  struct CallCase {
    ReturnKind returns;
    LangId lang;
    std::string want;
  };
  const CallCase calls[] = {
      {ReturnKind::variable("total", DeclKind::Let), LangId::JavaScript, "    let total = compute(a, b);"},
      {ReturnKind::variable("total", DeclKind::Const), LangId::TypeScript, "    const total = compute(a, b);"},
      {ReturnKind::variable("total", DeclKind::Var), LangId::Tsx, "    var total = compute(a, b);"},
      {ReturnKind::variable("total", DeclKind::Assignment), LangId::JavaScript, "    total = compute(a, b);"},
      {ReturnKind::expression("a + b"), LangId::JavaScript, "    return compute(a, b);"},
      {ReturnKind::expression("a + b"), LangId::Python, "    return compute(a, b)"},
      {ReturnKind::none(), LangId::JavaScript, "    compute(a, b);"},
      {ReturnKind::none(), LangId::Python, "    compute(a, b)"},
  };
  for (const auto& c : calls) EXPECT_EQ(generate_call("compute", ab, c.returns, "    ", c.lang), c.want) << c.want;

  // A returning range keeps its own return statement; no return line is added.
  EXPECT_EQ(generate_function("compute", ab, ReturnKind::expression("a + b"), "  return a + b;", "", LangId::JavaScript,
                              kFour),
            "function compute(a, b) {\n    return a + b;\n}");
  EXPECT_EQ(generate_call("f", {}, ReturnKind::none(), "", LangId::JavaScript), "f();");
}

}  // namespace
}  // namespace qor::extract
