// Symbols of Python sources: every field of every symbol for small fixtures of the constructs that
// go wrong in practice: methods at any depth, nested classes, decorators in range and signature,
// async functions, signatures of parameter lists over several lines, and what is never a symbol.

#include <gtest/gtest.h>

#include "parser/extract_python.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

// Only classes form the parent chain. In functions_inside_functions, helper sits in the method m,
// yet its parent is just A, and it still counts as a method; inner, with no class around it, is a
// function without a parent. Decorators open both range and signature: size starts on row 1, and
// its signature joins both decorators and the def line without their indentation. A decorator over
// several lines keeps its inner line breaks, whereas a def contributes its first line alone, hence
// "def build(". The colon stays, and no case sets the exported flag, not even for a name listed in
// __all__.
const test::SymbolCase kCases[] = {
    {"top_level_function", "a.py",
     "def load(path):\n"
     "    return path\n",
     {S("load", K::Function, {0, 0, 1, 15}, "def load(path):")}},
    {"class_and_method", "a.py",
     "class Repo(Base):\n"
     "    def save(self):\n"
     "        pass\n",
     {S("Repo", K::Class, {0, 0, 2, 12}, "class Repo(Base):"),
      S("save", K::Method, {1, 4, 2, 12}, "def save(self):", {"Repo"})}},
    {"nested_classes", "a.pyi",
     "class Outer:\n"
     "    class Inner:\n"
     "        def run(self):\n"
     "            pass\n",
     {S("Outer", K::Class, {0, 0, 3, 16}, "class Outer:"),
      S("Inner", K::Class, {1, 4, 3, 16}, "class Inner:", {"Outer"}),
      S("run", K::Method, {2, 8, 3, 16}, "def run(self):", {"Outer", "Inner"})}},
    {"functions_inside_functions", "a.py",
     "class A:\n"
     "    def m(self):\n"
     "        def helper():\n"
     "            pass\n"
     "def outer():\n"
     "    def inner():\n"
     "        pass\n",
     {S("A", K::Class, {0, 0, 3, 16}, "class A:"),
      S("m", K::Method, {1, 4, 3, 16}, "def m(self):", {"A"}),
      S("helper", K::Method, {2, 8, 3, 16}, "def helper():", {"A"}),
      S("outer", K::Function, {4, 0, 6, 12}, "def outer():"),
      S("inner", K::Function, {5, 4, 6, 12}, "def inner():")}},
    {"decorator_widens_range_and_signature_but_comment_does_not", "a.py",
     "# routes\n"
     "@app.route(\"/\")\n"
     "def index():\n"
     "    return 1\n",
     {S("index", K::Function, {1, 0, 3, 12}, "@app.route(\"/\")\ndef index():")}},
    {"two_decorators_on_a_method", "a.py",
     "class C:\n"
     "    @property\n"
     "    @cache\n"
     "    def size(self):\n"
     "        return 1\n",
     {S("C", K::Class, {0, 0, 4, 16}, "class C:"),
      S("size", K::Method, {1, 4, 4, 16}, "@property\n@cache\ndef size(self):", {"C"})}},
    {"decorated_class", "a.py",
     "@dataclass\n"
     "class Point:\n"
     "    x: int\n",
     {S("Point", K::Class, {0, 0, 2, 10}, "@dataclass\nclass Point:")}},
    {"decorator_over_several_lines", "a.py",
     "@route(\n"
     "    \"/\",\n"
     ")\n"
     "def index():\n"
     "    pass\n",
     {S("index", K::Function, {0, 0, 4, 8}, "@route(\n    \"/\",\n)\ndef index():")}},
    {"async_function", "a.py",
     "async def fetch(url):\n"
     "    pass\n",
     {S("fetch", K::Function, {0, 0, 1, 8}, "async def fetch(url):")}},
    {"parameters_over_several_lines", "a.py",
     "def build(\n"
     "    a,\n"
     "):\n"
     "    pass\n",
     {S("build", K::Function, {0, 0, 3, 8}, "def build(")}},
    {"nothing_is_exported", "a.py",
     "__all__ = [\"Api\"]\n"
     "class Api:\n"
     "    def __init__(self):\n"
     "        pass\n"
     "def _private():\n"
     "    pass\n",
     {S("Api", K::Class, {1, 0, 3, 12}, "class Api:"),
      S("__init__", K::Method, {2, 4, 3, 12}, "def __init__(self):", {"Api"}),
      S("_private", K::Function, {4, 0, 5, 8}, "def _private():")}},
    {"assignments_lambdas_imports_are_no_symbols", "a.py",
     "import os\n"
     "MAX_SIZE = 10\n"
     "square = lambda x: x * x\n",
     {}},
};

// Adds no state of its own; it only ties the shared case type to a suite for this language.
class PythonSymbols : public ::testing::TestWithParam<test::SymbolCase> {};

// The whole check lives in the shared helper, so a new construct needs only another entry in
// kCases.
TEST_P(PythonSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }

// ValuesIn makes one test for each entry of the table, and the name function labels it. GoogleTest
// requires those labels to be unique and free of spaces, so keep that in mind when naming a case.
INSTANTIATE_TEST_SUITE_P(Cases, PythonSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

TEST(PythonSymbols, QueryTextIsTheFixedOne) {
  // The length and the ending are pinned together: the first catches an edit that adds or removes
  // bytes, the second a change of the closing decorator pattern or its capture names, even at
  // equal length.
  EXPECT_EQ(python_symbol_query().size(), 328u);
  EXPECT_TRUE(python_symbol_query().ends_with("(decorator) @dec.decorator) @dec.def\n"));
}

}  // namespace
}  // namespace qor::parser
