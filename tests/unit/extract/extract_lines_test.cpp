// extract_function between the parse and the write: the exact new text (where the function
// lands, at which indentation, with which call), and the refusals of what one call cannot carry.

#include "extract/extract_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/extract_test_support.h"

namespace qor::extract {
namespace {

using parser::LangId;

// One row of the table: a source text, a line range and a new function name go in, and either a
// rewritten text or a refusal is expected back. Rows are filled by position, and several
// neighbouring fields are strings, so swapping two of them here can still compile while every row
// then checks the wrong thing.
struct Case {
  const char* what;
  LangId lang;
  std::string code;
  std::uint32_t start_line, end_line;
  // The name serves both the new definition and the call that replaces the range. It must be free
  // where the function lands; the row that asks for 'f' next to an existing f is refused.
  std::string name;
  std::string want;  // the new text; empty when refused
  // Bare names, in the order they appear in both the new signature and the call, such as items
  // before total. Types are not carried over: a parameter written as a: number becomes plain a in
  // the new function.
  std::vector<std::string> parameters;
  // The word for what the call hands back: "variable" when later lines read a name the range sets,
  // "expression" when the range ends in its own return of a value, "void" when nothing comes back.
  // Refusal rows leave it empty and it is not compared there.
  std::string return_type;
  // Empty means the row expects success, so this field picks the branch in the loop below. The
  // default lets success rows stop after return_type; a refusal row must fill it, or it would be
  // checked as a success against an empty text.
  std::string refusal_code = {};
  std::string refusal_part = {};  // a part of the message
};

// Runs each row through a real parse and extract_lines without touching a file, so a change in
// placement, indentation, line endings or refusal wording shows up as a text difference.
TEST(ExtractLines, NewTextAndRefusals) {
  // The accepted rows fix where the function lands and how the call is written. Code from a method
  // lands above the outermost class, and above decorators, an export or a doc comment; code in the
  // __main__ block stays at that block's indentation. For x = 1, y = x + 1, print(y) with range 1
  // to 3, only y is read later, so the call is y = g() and x stays inside. A let inside the range
  // moves its keyword to the call, let total = g(), but a total declared before the range is
  // passed in and plainly assigned.
  const Case cases[] = {
      {"the python example", LangId::Python,
       "def f(a):\n    b = a + 1\n    c = b * 2\n    return c\n", 2, 4, "g",
       "def g(a):\n    b = a + 1\n    c = b * 2\n    return c\n\ndef f(a):\n    c = g(a)\n    return c\n", {"a"},
       "variable"},
      {"a python method: above the class, a plain function", LangId::Python,
       "class A:\n    def f(self, a):\n        b = a + 1\n        return b\n", 3, 4, "g",
       "def g(a):\n    b = a + 1\n    return b\n\nclass A:\n    def f(self, a):\n        b = g(a)\n        return b\n",
       {"a"}, "variable"},
      {"a decorated method of a nested class: above the outer class", LangId::Python,
       "class A:\n    class B:\n        @staticmethod\n        def f(a):\n            print(a)\n", 5, 6, "g",
       "def g(a):\n    print(a)\n\nclass A:\n    class B:\n        @staticmethod\n        def f(a):\n            g(a)\n",
       {"a"}, "void"},
      {"a decorated function: above its decorator", LangId::Python,
       "@cache\ndef f(a):\n    print(a)\n", 3, 4, "g", "def g(a):\n    print(a)\n\n@cache\ndef f(a):\n    g(a)\n", {"a"},
       "void"},
      {"the __main__ block: at the block's indentation", LangId::Python,
       "if __name__ == \"__main__\":\n    x = 1\n    print(x)\n", 2, 4, "g",
       "if __name__ == \"__main__\":\n    def g():\n        x = 1\n        print(x)\n\n    g()\n", {}, "void"},
      {"top-level lines whose value later lines read", LangId::Python, "x = 1\ny = x + 1\nprint(y)\n", 1, 3, "g",
       "def g():\n    x = 1\n    y = x + 1\n    return y\n\ny = g()\nprint(y)\n", {}, "variable"},
      {"a typescript method: above the exported class", LangId::TypeScript,
       "export class A {\n  f(a: number) {\n    const b = a + 1;\n    return b;\n  }\n}\n", 3, 4, "g",
       "function g(a) {\n  const b = a + 1;\n  return b;\n}\n\nexport class A {\n  f(a: number) {\n    const b = g(a);\n"
       "    return b;\n  }\n}\n",
       {"a"}, "variable"},
      {"an arrow held by a class field", LangId::TypeScript,
       "class A {\n  f = (a: number) => {\n    console.log(a);\n  };\n}\n", 3, 4, "g",
       "function g(a) {\n  console.log(a);\n}\n\nclass A {\n  f = (a: number) => {\n    g(a);\n  };\n}\n", {"a"},
       "void"},
      {"an exported function: above the export line", LangId::TypeScript,
       "export function f(a: number) {\n  console.log(a);\n}\n", 2, 3, "g",
       "function g(a) {\n  console.log(a);\n}\n\nexport function f(a: number) {\n  g(a);\n}\n", {"a"}, "void"},
      {"let total", LangId::JavaScript,
       "function f(xs) {\n  let total = 0;\n  console.log(total, xs);\n}\n", 2, 3, "g",
       "function g() {\n  let total = 0;\n  return total;\n}\n\nfunction f(xs) {\n  let total = g();\n"
       "  console.log(total, xs);\n}\n",
       {}, "variable"},
      {"a shorthand after the range makes the returned value", LangId::JavaScript,
       "function f(items) {\n  let total = 0;\n  for (const i of items) total += i;\n  return {total};\n}\n", 3, 4, "g",
       "function g(items, total) {\n  for (const i of items) total += i;\n  return total;\n}\n\nfunction f(items) {\n"
       "  let total = 0;\n  total = g(items, total);\n  return {total};\n}\n",
       {"items", "total"}, "variable"},
      {"return x + 1", LangId::JavaScript, "function f(x) {\n  return x + 1;\n}\n", 2, 3, "g",
       "function g(x) {\n  return x + 1;\n}\n\nfunction f(x) {\n  return g(x);\n}\n", {"x"}, "expression"},
      {"a top-level range without an anchor", LangId::JavaScript, "const a = 1;\nconsole.log(a);\n", 2, 3, "g",
       "const a = 1;\nfunction g() {\n  console.log(a);\n}\n\ng();\n", {}, "void"},
      {"python top-level lines that rebind a global hand it in", LangId::Python,
       "n = 0\nn = n + 1\nm = n * 2\nprint(n)\n", 2, 3, "g",
       "n = 0\ndef g(n):\n    n = n + 1\n    return n\n\nn = g(n)\nm = n * 2\nprint(n)\n", {"n"}, "variable"},
      {"an end line past the file: to the end of the text, no final line feed", LangId::Python,
       "def f(a):\n    print(a)", 2, 99, "g", "def g(a):\n    print(a)\n\ndef f(a):\n    g(a)\n", {"a"}, "void"},
      {"a CRLF file keeps CRLF", LangId::JavaScript, "function f(a) {\r\n  console.log(a);\r\n}\r\n", 2, 3, "g",
       "function g(a) {\r\n  console.log(a);\r\n}\r\n\r\nfunction f(a) {\r\n  g(a);\r\n}\r\n", {"a"}, "void"},
      {"self as a parameter name inside the range", LangId::Python,
       "def f(a):\n    def h(self):\n        return 1\n    print(h(a))\n", 2, 5, "g",
       "def g(a):\n    def h(self):\n        return 1\n    print(h(a))\n\ndef f(a):\n    g(a)\n", {"a"}, "void"},
      {"a parameter named like a builtin", LangId::Python,
       "def f(input):\n    rem = len(input) % 4\n    input += b\"=\" * (4 - rem)\n    return input\n", 2, 4, "pad",
       "def pad(input):\n    rem = len(input) % 4\n    input += b\"=\" * (4 - rem)\n    return input\n\ndef f(input):\n"
       "    input = pad(input)\n    return input\n",
       {"input"}, "variable"},
      {"a local named like a global", LangId::JavaScript,
       "function f(a) {\n  let console = a;\n  console += 1;\n  return console;\n}\n", 3, 4, "g",
       "function g(console) {\n  console += 1;\n  return console;\n}\n\nfunction f(a) {\n  let console = a;\n"
       "  console = g(console);\n  return console;\n}\n",
       {"console"}, "variable"},
      {"a typescript function under a doc comment", LangId::TypeScript,
       "/**\n * Makes a class.\n *\n * @param a The value.\n */\nexport function f(a: number) {\n  if (a) {\n"
       "    console.log(a);\n  }\n}\n",
       8, 9, "g",
       "/**\n * Makes a class.\n *\n * @param a The value.\n */\nfunction g(a) {\n  console.log(a);\n}\n\n"
       "export function f(a: number) {\n  if (a) {\n    g(a);\n  }\n}\n",
       {"a"}, "void"},

      {"two results", LangId::Python, "def f(x):\n    a = x + 1\n    b = x * 2\n    return a + b\n", 2, 4, "g", "", {},
       "", "invalid_request", "the range sets a, b, which later lines read"},
      {"a return in the middle", LangId::JavaScript,
       "function f(ok, n) {\n  if (!ok) return null;\n  n += 1;\n  return n;\n}\n", 2, 4, "g", "", {}, "",
       "invalid_request", "is not the range's last statement"},
      {"await", LangId::TypeScript, "async function f(u) {\n  const r = await load(u);\n  return r;\n}\n", 2, 3, "g", "",
       {}, "", "invalid_request", "awaits"},
      {"a name declared at the top level", LangId::JavaScript,
       "function f(a) {\n  console.log(a);\n}\n", 2, 3, "f", "", {}, "", "invalid_request",
       "'f' is already used where the new function would go"},
      {"this", LangId::TypeScript, "class C {\n  m() {\n    return this.x;\n  }\n}\n", 3, 4, "g", "", {}, "",
       "this_reference_in_range",
       "selected range contains 'this' reference, and the new function cannot be a method. Read what the lines need "
       "from this into variables before the range (they become parameters), or write the method with add_member and "
       "replace the lines with its call."},
      {"self", LangId::Python, "class C:\n    def m(self):\n        print(self.x)\n", 3, 4, "g", "", {}, "",
       "this_reference_in_range", "'self' reference"},
      {"start past the end", LangId::Python, "x = 1\n", 2, 3, "g", "", {}, "", "invalid_request",
       "start_line 2 is beyond end of file"},
      {"from a header into its block", LangId::JavaScript,
       "function f(a) {\nif (a) {\nconst b = 1;\nconsole.log(b);\n}\nreturn 0;\n}\n", 2, 4, "g", "", {}, "",
       "invalid_request",
       "the range start_line 2 to end_line 4 (end_line not included) starts or ends inside a statement; select whole "
       "statements of one block"},
      {"from inside a block past its end", LangId::JavaScript,
       "function f(a) {\nif (a) {\nconst b = 1;\nconsole.log(b);\n}\nreturn 0;\n}\n", 3, 6, "g", "", {}, "",
       "invalid_request",
       "the range start_line 3 to end_line 6 (end_line not included) starts or ends inside a statement"},
      {"a python header and part of its block", LangId::Python,
       "def f(a):\n    if a:\n        b = 1\n        print(b)\n    return 0\n", 2, 4, "g", "", {}, "", "invalid_request",
       "the range start_line 2 to end_line 4 (end_line not included) starts or ends inside a statement"},
      {"a clause without its statement", LangId::Python,
       "def f(a):\n    if a:\n        print(1)\n    else:\n        print(2)\n", 4, 6, "g", "", {}, "",
       "invalid_request",
       "the range start_line 4 to end_line 6 (end_line not included) starts or ends inside a statement"},
      {"lines inside an object literal", LangId::TypeScript, "function f() {\n  const o = {\n    a: 1,\n  };\n}\n", 3,
       4, "g", "", {}, "", "invalid_request",
       "the range start_line 3 to end_line 4 (end_line not included) starts or ends inside a statement"},
      {"a switch case's label", LangId::JavaScript,
       "function f(k) {\n  switch (k) {\n    case 1:\n      g(k);\n  }\n}\n", 3, 5, "h", "", {}, "", "invalid_request",
       "the range start_line 3 to end_line 5 (end_line not included) starts or ends inside a statement"},
      {"a python block whole", LangId::Python,
       "def f(a):\n    if a:\n        b = a + 1\n        print(b)\n    return 0\n", 3, 5, "g",
       "def g(a):\n    b = a + 1\n    print(b)\n\ndef f(a):\n    if a:\n        g(a)\n    return 0\n", {"a"}, "void"},
      {"statements after a switch case's label", LangId::JavaScript,
       "function f(k) {\n  switch (k) {\n    case 1:\n      console.log(k);\n      break;\n  }\n}\n", 4, 5, "h",
       "function h(k) {\n  console.log(k);\n}\n\nfunction f(k) {\n  switch (k) {\n    case 1:\n      h(k);\n"
       "      break;\n  }\n}\n",
       {"k"}, "void"},
      {"a comment and a blank line around whole statements", LangId::JavaScript,
       "function f(a) {\n  // note\n  console.log(a);\n\n  return 0;\n}\n", 2, 5, "g",
       "function g(a) {\n  // note\n  console.log(a);\n}\n\nfunction f(a) {\n  g(a);\n  return 0;\n}\n", {"a"}, "void"},
  };
  for (const Case& c : cases) {
    // Adds the row's description to any failure in this pass of the loop, since the assertions
    // below share the same lines for all rows.
    SCOPED_TRACE(c.what);
    // p owns both the text and its tree and has to outlive the call below. The text is taken from
    // p as well, so the byte offsets in the tree match the string they index.
    auto p = extract::test::parse(c.lang, c.code);
    auto got = extract_lines(p.text, p.tree.get(), c.lang, c.start_line, c.end_line, c.name);
    if (c.refusal_code.empty()) {
      // ASSERT rather than EXPECT, because got is dereferenced next and holds no text after a
      // refusal. It leaves the whole test, so the rows after a wrongly refused one do not run. The
      // error is read for the message only when the check fails.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Compared byte for byte, which is what makes the CRLF row and the row without a final line
      // feed meaningful.
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(got->parameters, c.parameters);
      EXPECT_EQ(extract::return_kind_name(got->returns.kind), c.return_type);
    } else {
      // The mirror of the success branch: error() may be read only once there is no value. If a
      // text came back after all, it is printed to show what was produced.
      ASSERT_FALSE(got.has_value()) << got->text;
      // The code must match exactly, because it separates a use of this or self,
      // this_reference_in_range, from the general invalid_request.
      EXPECT_EQ(got.error().code, c.refusal_code);
      // A part is enough, so a row can name just the piece that matters to it, such as the line
      // numbers or the names a, b.
      EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.refusal_part));
    }
  }
}

// Two nested arrows both qualify as anchors, so the test can tell the innermost match from the
// first one met on the way down.
TEST(FindAnchor, InnermostOfTheKinds) {
  const std::string code = "const f = () => {\n  const h = () => {\n    g();\n  };\n};\n";
  auto p = extract::test::parse(LangId::JavaScript, code);
  const auto inner = find_anchor(p.root(), extract::test::line_start(code, 3), anchor_kinds(LangId::JavaScript));
  // Stops here when nothing was found, since the lines below dereference the optional.
  ASSERT_TRUE(inner.has_value());
  // ts_node_type returns a C string; wrapping it compares the characters instead of two pointers.
  EXPECT_EQ(std::string(ts_node_type(*inner)), "arrow_function");
  // Both arrows have the same node type, so the position decides. Tree-sitter rows count from 0:
  // row 1 is the line that declares h, while the outer arrow starts on row 0.
  EXPECT_EQ(ts_node_start_point(*inner).row, 1u);
  // The landing statement of the inner arrow is its own declaration, inside the outer arrow.
  EXPECT_EQ(std::string(ts_node_type(landing_statement(*inner, LangId::JavaScript))), "lexical_declaration");
  // The offset just past the final line feed lies outside both arrows, so there is no anchor and
  // the result is empty. Top-level ranges meet the same situation.
  EXPECT_FALSE(find_anchor(p.root(), static_cast<std::uint32_t>(code.size()), anchor_kinds(LangId::JavaScript)));
}

// The numbers are byte offsets into the old text: where the function goes, then the start and end
// of the range that the call replaces.
TEST(Assemble, PiecesInOrder) {
  // Bytes 3 to 6 are the CD line. The function goes in at 0, followed by a blank line, AB is kept,
  // CALL takes the place of CD and EF follows. FN and CALL are passed without a line feed;
  // assemble adds it.
  EXPECT_EQ(assemble("AB\nCD\nEF\n", 0, 3, 6, "FN", "CALL"), "FN\n\nAB\nCALL\nEF\n");
  // Insertion point and range start may be the same: at 3 the function comes first and the call
  // directly after its blank line. The range also ends at the end of the text here, so nothing
  // follows the call.
  EXPECT_EQ(assemble("AB\nCD\n", 3, 3, 6, "FN", "CALL"), "AB\nFN\n\nCALL\n");
}

}  // namespace
}  // namespace qor::extract
