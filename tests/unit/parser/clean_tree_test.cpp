// The syntax verdict of a whole text: error and missing nodes in every language, and the Python
// indentation that the grammar reads without an error node although Python refuses it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "parser/file_parser.h"

namespace qor::parser {
namespace {

// The extension in file selects the language, so the same kind of layout can be wrong in a .py row
// and fine in a .ts row.
struct VerdictCase {
  const char* name;
  const char* file;
  std::string text;
  bool clean;
};

// A refused dedent is one that returns to a depth no open block has: in "dedent_to_no_open_level"
// the depths 0 and 8 are open and the line stands at 4. Depth is not judged inside brackets, in a
// multi-line string, after a backslash or for comments, which is why those rows are accepted. A
// tab and eight spaces do not count as the same depth.
const VerdictCase kCases[] = {
    // Python refuses each of these with IndentationError or TabError.
    {"line_deeper_than_its_block", "a.py", "def f(a):\n    g(a)\n        print(a)\n    return 0\n", false},
    {"dedent_to_no_open_level", "a.py", "def f():\n        x = 1\n    y = 2\n", false},
    {"module_statement_indented", "a.py", "  x = 1\ny = 2\n", false},
    {"header_without_body", "a.py", "def f():\nreturn 1\n", false},
    {"body_only_a_comment", "a.py", "def f():\n    # later\nx = 1\n", false},
    {"nested_header_without_body", "a.py", "def f():\n    if a:\n    x = 1\n", false},
    {"else_off_its_if", "a.py", "if a:\n    x\n  else:\n    y\n", false},
    {"except_off_its_try", "a.py", "try:\n    x\n except E:\n    y\n", false},
    {"decorator_off_its_definition", "a.py", "@d\n  def f():\n    pass\n", false},
    {"case_off_its_siblings", "a.py", "match x:\n    case 1:\n        pass\n      case 2:\n        pass\n", false},
    {"tab_then_spaces", "a.py", "def f():\n\tx = 1\n        y = 2\n", false},
    // Python accepts these.
    {"semicolons", "a.py", "def f():\n    x = 1; y = 2\n    return x\n", true},
    {"backslash_continues_a_line", "a.py", "def f():\n    x = 1; \\\n  y = 2\n    return x\n", true},
    {"comments_anywhere", "a.py", "def f():\n  # c\n    x = 1\n        # d\n    return x\n#e\n", true},
    {"bodies_on_the_header_line", "a.py", "if a: x = 1\nelse: x = 2\ndef f(): ...\n", true},
    {"continuation_lines", "a.py", "x = (1,\n  2)\ndef f(\n  a,\n    b):\n    return a\n", true},
    {"multiline_string", "a.py", "def f():\n    s = '''\nabc\n  def\n'''\n    return s\n", true},
    {"decorated_method", "a.py", "class A:\n    @staticmethod\n    # c\n    def f():\n        pass\n", true},
    {"tabs", "a.py", "def f():\n\tif a:\n\t\tx = 1\n\treturn 2\n", true},
    {"every_clause", "a.py", "try:\n    x\nexcept E as e:\n    y\nelse:\n    z\nfinally:\n    w\n", true},
    {"crlf", "a.py", "def f():\r\n    x = 1\r\n    return x\r\n", true},
    {"each_block_its_own_depth", "a.py", "def f():\n  x = 1\ndef g():\n        y = 2\n", true},
    {"empty", "a.py", "", true},
    // Other languages: only error and missing nodes count, never indentation.
    {"typescript_ragged", "a.ts", "function f() {\n      a();\n  b();\n}\n", true},
    {"typescript_missing_brace", "a.ts", "function f() {\n  a();\n", false},
    {"python_error_node", "a.py", "def f(:\n    pass\n", false},
};

// GoogleTest finds this function through the namespace of VerdictCase, so it has to stay in the
// same one. A failing row is then shown by its name.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class TreeVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(TreeVerdict, MatchesWhatTheLanguageAccepts) {
  const VerdictCase& c = GetParam();
  // The expected value is a filled optional, so an empty one fails even the rows that expect
  // false: no verdict is not the same as a bad one.
  EXPECT_EQ(parse_text_for_path(c.text, c.file), std::optional<bool>(c.clean)) << c.text;
}

// The row's name becomes part of the test's name. It must therefore be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, TreeVerdict, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::parser
