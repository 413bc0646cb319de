// Symbols of C and C++ sources: every field of every symbol for small fixtures: prototypes beside
// definitions, functions returning pointers, typedef'd structs, macros, and in C++ namespaces,
// classes and their members, qualified definitions (known class or not, qualified twice),
// templates, constructors, destructors and operators, and what is never a symbol.

#include <gtest/gtest.h>

#include "parser/extract_c.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

// Compares the symbols found in small C and C++ sources with complete expected lists, then probes
// name splitting, scope storage and the query texts on their own. An expected symbol gives name,
// kind, range, signature and, where it has one, its scope chain. Ranges are start line, start
// column, end line and end column, counted from zero with the end exclusive: the 22 characters of
// "int add(int a, int b);" on the second line give {1, 0, 1, 22}. A function whose body spans
// lines has a signature that stops before the brace, while one written on a single line keeps its
// body.
const test::SymbolCase kCCases[] = {
    {"definition_and_prototype", "a.c",
     "int add(int a, int b) { return a + b; }\n"
     "int add(int a, int b);\n",
     {S("add", K::Function, {0, 0, 0, 39}, "int add(int a, int b) { return a + b; }"),
      S("add", K::Function, {1, 0, 1, 22}, "int add(int a, int b);")}},
    {"static_function_is_not_exported", "a.c",
     "static void reset(void) {\n"
     "}\n",
     {S("reset", K::Function, {0, 0, 1, 1}, "static void reset(void)")}},
    {"functions_returning_pointers", "a.c",
     "char *dup(const char *s) {\n"
     "  return 0;\n"
     "}\n"
     "char **split(const char *s);\n"
     "int *p, (*handler)(int);\n",
     {S("dup", K::Function, {0, 0, 2, 1}, "char *dup(const char *s)"),
      S("split", K::Function, {3, 0, 3, 28}, "char **split(const char *s);")}},
    {"structs_need_a_name_and_a_body", "a.c",
     "struct point { int x; int y; };\n"
     "struct point p;\n"
     "struct { int x; } v;\n",
     {S("point", K::Struct, {0, 0, 0, 30}, "struct point { int x; int y; }")}},
    {"typedefs", "a.h",
     "typedef struct node { struct node *next; } node_t;\n"
     "typedef struct { int x; } pair_t;\n"
     "typedef int (*cmp_fn)(const void *, const void *);\n",
     {S("node", K::Struct, {0, 8, 0, 42}, "struct node { struct node *next; }"),
      S("node_t", K::TypeAlias, {0, 0, 0, 50}, "typedef struct node { struct node *next; } node_t;"),
      S("pair_t", K::TypeAlias, {1, 0, 1, 33}, "typedef struct { int x; } pair_t;")}},
    {"enum_without_its_enumerators", "a.c", "enum color { RED, GREEN };\n",
     {S("color", K::Enum, {0, 0, 0, 25}, "enum color { RED, GREEN }")}},
    {"macros_keep_their_own_range", "a.c",
     "// limits\n"
     "#define MAX_LEN 256\n"
     "#define SQR(x) ((x) * (x))\n"
     "// Frees it.\n"
     "void release(void);\n",
     {S("MAX_LEN", K::Variable, {1, 0, 2, 0}, "#define MAX_LEN 256"),
      S("SQR", K::Variable, {2, 0, 3, 0}, "#define SQR(x) ((x) * (x))"),
      S("release", K::Function, {3, 0, 4, 19}, "void release(void);")}},
    {"one_symbol_per_declarator", "a.c", "int f(void), g(void);\n",
     {S("f", K::Function, {0, 0, 0, 21}, "int f(void), g(void);"),
      S("g", K::Function, {0, 0, 0, 21}, "int f(void), g(void);")}},
    {"unions_and_variables_are_no_symbols", "a.c",
     "union value { int i; float f; };\n"
     "int counter = 0;\n",
     {}},
};

// Whether the file declares the class decides the kind of a qualified definition: "void
// Widget::draw() {}" is a Method after "class Widget;" and a Function without it. Its scope comes
// from the qualifier, not from the namespace around it, so draw inside app has the chain
// {"Widget"}. Function templates carry two signature lines, the whole template and then the
// declaration inside it, and the bare template prototype clamp yields no symbol. Constructors and
// destructors declared in the class body are Functions, but their qualified definitions outside it
// are Methods.
const test::SymbolCase kCppCases[] = {
    {"namespace_class_members", "a.cpp",
     "namespace app {\n"
     "class Widget {\n"
     " public:\n"
     "  void draw();\n"
     "  int size() const { return n; }\n"
     "};\n"
     "}\n",
     {S("app", K::TypeAlias, {0, 0, 6, 1}, "namespace app"),
      S("Widget", K::Class, {1, 0, 5, 1}, "class Widget", {"app"}),
      S("draw", K::Method, {3, 2, 3, 14}, "void draw();", {"app", "Widget"}),
      S("size", K::Method, {4, 2, 4, 32}, "int size() const { return n; }", {"app", "Widget"})}},
    {"qualified_definition_of_a_known_class", "a.cc",
     "class Widget;\n"
     "namespace app { void Widget::draw() {} }\n",
     {S("Widget", K::Class, {0, 0, 0, 12}, "class Widget"),
      S("app", K::TypeAlias, {1, 0, 1, 40}, "namespace app { void Widget::draw() {} }"),
      S("draw", K::Method, {1, 16, 1, 38}, "void Widget::draw() {}", {"Widget"})}},
    {"qualified_definition_of_an_unknown_class", "a.cc",
     "void Widget::draw() {}\n"
     "void util::log(const char *msg) {\n"
     "}\n",
     {S("draw", K::Function, {0, 0, 0, 22}, "void Widget::draw() {}", {"Widget"}),
      S("log", K::Function, {1, 0, 2, 1}, "void util::log(const char *msg)", {"util"})}},
    {"name_qualified_twice", "a.cpp",
     "struct B {};\n"
     "void a::B::run() {}\n",
     {S("B", K::Struct, {0, 0, 0, 11}, "struct B {}"),
      S("run", K::Method, {1, 0, 1, 19}, "void a::B::run() {}", {"a", "B"})}},
    {"class_template", "a.hpp",
     "template <typename T>\n"
     "class Stack {\n"
     "};\n",
     {S("Stack", K::Class, {0, 0, 2, 2}, "template <typename T>\nclass Stack")}},
    {"function_templates", "a.hpp",
     "template <typename T> T max_of(T a, T b) {\n"
     "  return a;\n"
     "}\n"
     "template <typename T> void Stack<T>::push(T v) {}\n"
     "template <typename T> T clamp(T v);\n",
     {S("max_of", K::Function, {0, 0, 2, 1}, "template <typename T> T max_of(T a, T b)\nT max_of(T a, T b)"),
      S("push", K::Function, {3, 0, 3, 49},
             "template <typename T> void Stack<T>::push(T v) {}\nvoid Stack<T>::push(T v) {}", {"Stack<T>"})}},
    // Inside a class body the grammar names a member template by a plain identifier, so it is a
    // function template of the class, reported once; a templated operator goes the same way.
    {"member_templates_are_function_templates_of_their_class", "a.hpp",
     "class Box {\n"
     "  template <typename U> U get() { return U(); }\n"
     "  template <typename U> bool operator<(U u) { return false; }\n"
     "};\n",
     {S("Box", K::Class, {0, 0, 3, 1}, "class Box"),
      S("get", K::Function, {1, 2, 1, 47},
             "template <typename U> U get() { return U(); }\nU get() { return U(); }", {"Box"}),
      S("operator<", K::Function, {2, 2, 2, 61},
             "template <typename U> bool operator<(U u) { return false; }\nbool operator<(U u) { return false; }",
             {"Box"})}},
    {"constructors_and_destructors", "a.cpp",
     "class Widget {\n"
     "  Widget(int size);\n"
     "  ~Widget();\n"
     "};\n"
     "Widget::Widget(int size) {}\n"
     "Widget::~Widget() {}\n",
     {S("Widget", K::Class, {0, 0, 3, 1}, "class Widget"),
      S("Widget", K::Function, {1, 2, 1, 19}, "Widget(int size);", {"Widget"}),
      S("~Widget", K::Function, {2, 2, 2, 12}, "~Widget();", {"Widget"}),
      S("Widget", K::Method, {4, 0, 4, 27}, "Widget::Widget(int size) {}", {"Widget"}),
      S("~Widget", K::Method, {5, 0, 5, 20}, "Widget::~Widget() {}", {"Widget"})}},
    {"operators_and_pointer_or_reference_returns", "a.cpp",
     "class Widget {\n"
     "  bool operator==(const Widget &o) const;\n"
     "  int *find(int key);\n"
     "  Widget &get();\n"
     "};\n"
     "bool operator!=(const Widget &a, const Widget &b);\n"
     "int *find(int key);\n"
     "const char *Widget::name() const { return 0; }\n"
     "template <typename T> T *Stack<T>::top() { return 0; }\n",
     {S("Widget", K::Class, {0, 0, 4, 1}, "class Widget"),
      S("operator==", K::Method, {1, 2, 1, 41}, "bool operator==(const Widget &o) const;", {"Widget"}),
      S("find", K::Method, {2, 2, 2, 21}, "int *find(int key);", {"Widget"}),
      S("get", K::Method, {3, 2, 3, 16}, "Widget &get();", {"Widget"}),
      S("operator!=", K::Function, {5, 0, 5, 50}, "bool operator!=(const Widget &a, const Widget &b);"),
      S("find", K::Function, {6, 0, 6, 19}, "int *find(int key);"),
      S("name", K::Method, {7, 0, 7, 46}, "const char *Widget::name() const { return 0; }", {"Widget"}),
      S("top", K::Function, {8, 0, 8, 54},
             "template <typename T> T *Stack<T>::top() { return 0; }\nT *Stack<T>::top() { return 0; }",
             {"Stack<T>"})}},
    {"forward_declaration_and_struct_use", "a.cpp",
     "class Widget;\n"
     "struct stat st;\n",
     {S("Widget", K::Class, {0, 0, 0, 12}, "class Widget"),
      S("stat", K::Struct, {1, 0, 1, 11}, "struct stat")}},
    {"qualified_class_and_nested_namespace", "a.cpp",
     "class ns::Widget {};\n"
     "namespace a::b {\n"
     "void f();\n"
     "}\n",
     {S("Widget", K::Class, {0, 0, 0, 19}, "class ns::Widget {}"),
      S("a::b", K::TypeAlias, {1, 0, 3, 1}, "namespace a::b"),
      S("f", K::Function, {2, 0, 2, 9}, "void f();", {"a::b"})}},
    {"enum_class_and_anonymous_namespace", "a.cpp",
     "enum class Color { Red, Green };\n"
     "namespace {\n"
     "// Hidden.\n"
     "void hidden();\n"
     "}\n",
     {S("Color", K::Enum, {0, 0, 0, 31}, "enum class Color { Red, Green }"),
      S("hidden", K::Function, {2, 0, 3, 14}, "void hidden();")}},
    {"aliases_macros_unions_are_no_symbols", "a.cpp",
     "typedef int Id;\n"
     "using Name = int;\n"
     "#define N 4\n"
     "union U { int i; };\n"
     "int counter = 0;\n",
     {}},
};

// A fixture of its own for each language keeps the two tables apart, so a failure shows at once
// which one it comes from.
class CSymbols : public ::testing::TestWithParam<test::SymbolCase> {};
// The plain TEST cases below use the same name without using this fixture. There is no clash,
// because googletest registers the parameterised suite with its prefix, as Cases/CppSymbols.
class CppSymbols : public ::testing::TestWithParam<test::SymbolCase> {};

// Rows of both tables go through the same helper, so C and C++ are held to the same comparison.
TEST_P(CSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }
TEST_P(CppSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }

// A TEST_P runs nothing by itself; each table has to be instantiated before its rows become tests.
// The last argument turns a row into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, CSymbols, ::testing::ValuesIn(kCCases), test::symbol_case_name);
INSTANTIATE_TEST_SUITE_P(Cases, CppSymbols, ::testing::ValuesIn(kCppCases), test::symbol_case_name);

// Empty pieces are dropped and blanks around a piece are trimmed, so a leading "::" adds no part.
TEST(CppSymbols, QualifiedNamesSplitAtEverySeparator) {
  struct Probe {
    const char* name;
    std::vector<std::string> parts;
    // Kept apart from parts because it is not always their last element: "::" has no parts at all,
    // yet its last segment is the whole text "::".
    const char* last;
  };
  // " a :: b " gives "a" and "b" without their blanks, and "Box<int>" stays in one piece because
  // template arguments are no separator. The empty string gives no parts and an empty last
  // segment.
  const Probe probes[] = {
      {"Outer::Inner", {"Outer", "Inner"}, "Inner"},
      {"::std::vector", {"std", "vector"}, "vector"},
      {"Widget", {"Widget"}, "Widget"},
      {" a :: b ", {"a", "b"}, "b"},
      {"Box<int>", {"Box<int>"}, "Box<int>"},
      {"", {}, ""},
      {"::", {}, "::"},
  };
  // The name is streamed into each message because all probes share one test, and the values alone
  // would not tell which input failed.
  for (const auto& p : probes) {
    EXPECT_EQ(split_qualified_name(p.name), p.parts) << p.name;
    EXPECT_EQ(last_qualified_segment(p.name), p.last) << p.name;
  }
}

// Deep nesting: every scope's chain is a prefix of one shared list of names, so the symbols of a
// file nested N deep hold N names between them, not N squared. Members declared in the nested
// structs are still found through their field declarations.
TEST(CppSymbols, NestedScopesShareOneListOfNames) {
  // With a list for each symbol the namespaces alone would store 0 + 1 + ... + 1999 = 1,999,000
  // names. The longest chain needs 2,002: the namespaces, S and T.
  constexpr int kDepth = 2000;
  std::string source;
  for (int i = 0; i < kDepth; ++i) source += "namespace n" + std::to_string(i) + " {\n";
  // Two nested structs put a method below the namespaces, so the chain has to continue from
  // namespace scopes into class scopes.
  source += "struct S {\n  struct T {\n    int run();\n  };\n};\n";
  for (int i = 0; i < kDepth; ++i) source += "}\n";
  auto symbols = test::extract_text("deep.cpp", source);
  // Everything below dereferences the result, so a failed extraction must end the test here.
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message();
  // One symbol for each namespace, plus S, T and run.
  ASSERT_EQ(symbols->size(), static_cast<std::size_t>(kDepth + 3));
  // The last symbol in document order is also the deepest, so its chain is the longest and serves
  // as the reference for the others.
  const Symbol& run = symbols->back();
  EXPECT_EQ(run.name, "run");
  EXPECT_EQ(run.kind, SymbolKind::Method);
  // An ASSERT, since the next lines index into the chain and read its last element.
  ASSERT_EQ(run.scope_chain.size(), static_cast<std::size_t>(kDepth + 2));
  // Index 1999 holds the innermost namespace, n1999; S follows at 2000 and T at 2001.
  EXPECT_EQ(run.scope_chain[kDepth - 1], "n" + std::to_string(kDepth - 1));
  EXPECT_EQ(run.scope_chain.back(), "T");
  for (const Symbol& s : *symbols) {
    // The outermost namespace n0 has no enclosing scope, and calling front() on an empty chain
    // would be undefined.
    if (s.scope_chain.empty()) continue;
    // Addresses are compared, not texts: separate lists would also begin with "n0" and pass a
    // comparison by value.
    EXPECT_EQ(&s.scope_chain.front(), &run.scope_chain.front()) << s.name << " has a list of its own";
  }
}

// The fixed texts come first; what follows them only adds patterns for what they miss.
TEST(CppSymbols, QueryTextsBeginWithTheFixedOnes) {
  std::string_view c = c_symbol_query();
  std::string_view cpp = cpp_symbol_query();
  // 731 is the length in bytes of the fixed C text. A single character added to or removed from
  // that part shifts the boundary and fails this check or the next.
  EXPECT_TRUE(c.substr(0, 731).ends_with("name: (identifier) @macro.name) @macro.def\n"));
  // The added part must start exactly at the boundary, with its blank line and heading comment. If
  // the text were shorter than the offset, substr would throw and the test would fail that way.
  EXPECT_TRUE(c.substr(731).starts_with("\n;; functions returning pointers\n"));
  // The same pair of checks for C++, whose fixed part is 2,097 bytes long.
  EXPECT_TRUE(cpp.substr(0, 2097).ends_with("@template.qual.item) @template.qual.def\n"));
  EXPECT_TRUE(cpp.substr(2097).starts_with("\n;; functions returning pointers or references"));
  // A text can begin as expected and still name a node kind or field its grammar does not have, so
  // both queries are compiled as well.
  for (LangId lang : {LangId::C, LangId::Cpp}) {
    auto compiled = compile_symbol_query(lang);
    // The error is read only when the check has failed, because googletest evaluates streamed
    // operands only then; reading it from a successful result would not be valid.
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
  }
}

}  // namespace
}  // namespace qor::parser
