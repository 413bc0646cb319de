// Fragment hashing: the digest's byte layout against b3sum, which code shapes hash alike and which
// do not, the cost window, the language weights, the depth limit and the order of a file's
// fragments.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inspect/categories/duplicates/fragments.h"
#include "support/hash.h"

namespace qor::inspect::scanners::duplicates {
namespace {

using parser::LangId;

std::string hex(const Digest& d) { return hash::to_hex(d); }

Digest root_digest(LangId lang, const std::string& text) {
  auto tree = parse_source("t", lang, text);
  EXPECT_TRUE(tree) << tree.error();
  std::vector<DuplicateFragment> fragments;
  return normalize_node(tree->root(), text, lang, fragments, 0).digest;
}

std::vector<std::uint32_t> costs_of(LangId lang, const std::string& text) {
  auto fragments = fragments_of("t", lang, text);
  EXPECT_TRUE(fragments) << fragments.error();
  std::vector<std::uint32_t> costs;
  for (const auto& f : *fragments) costs.push_back(f.cost);
  std::sort(costs.begin(), costs.end());
  return costs;
}

// Reference digests from b3sum 1.2 over the layout written out by hand: "qor-duplicates-v1", the
// kind's length (u64 LE) and text, the number of children (u64 LE), the children's 32 bytes each,
// then 0x01 + token length (u64 LE) + token, or 0x00 without a token.
TEST(DuplicateDigest, LayoutMatchesB3sum) {
  const Digest leaf = node_digest("identifier", {}, std::string_view("_var"));
  EXPECT_EQ(hex(leaf), "0445105b778e1c54872c018b68d796e02a8663a2e708fb7da2a070ce7cdf5007");
  EXPECT_EQ(hex(node_digest("(", {}, std::string_view(""))),
            "33ddf128044aff9e3f9fd6c05d25d9f9019475f7441a93f7ed4a807b58a1bd52");
  Digest counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const std::vector<Digest> children{leaf, counting};
  EXPECT_EQ(hex(node_digest("binary_expression", children, std::nullopt)),
            "e11f8361fae7fecdc0be45deff5717ca09ebfb272d036226ec9242fc21ff48bc");
  // The walk over "x;\n": program(expression_statement(identifier "_var", ";" ";")), composed
  // with the same layout.
  EXPECT_EQ(hex(root_digest(LangId::JavaScript, "x;\n")),
            "3f24c2e3f306a9afa1b49f548754b58e1fd3e77fe03f1947e5b464059d56900d");
}

struct ShapeCase {
  const char* label;
  LangId lang;
  std::string a, b;
  bool equal;
};

TEST(DuplicateDigest, WhatCountsInAShape) {
  const std::vector<ShapeCase> cases = {
      {"renamed_locals_and_parameters_ts", LangId::TypeScript,
       "function f(a: number, b: number) { const s = a + b; return s * 2; }",
       "function g(x: number, y: number) { const t = x + y; return t * 2; }", true},
      {"renamed_locals_python", LangId::Python, "def f(a):\n    b = a + 1\n    return b\n",
       "def g(x):\n    y = x + 1\n    return y\n", true},
      {"renamed_locals_go", LangId::Go, "package p\nfunc f(a int) int { b := a + 1; return b }\n",
       "package p\nfunc g(x int) int { y := x + 1; return y }\n", true},
      {"callee", LangId::TypeScript, "save(x);", "store(x);", false},
      {"callee_python", LangId::Python, "save(x)\n", "store(x)\n", false},
      {"method_callee", LangId::TypeScript, "a.save();", "a.store();", false},
      {"method_callee_python", LangId::Python, "a.save()\n", "a.store()\n", false},
      {"method_callee_go", LangId::Go, "package p\nfunc f() { a.Save() }\n", "package p\nfunc f() { a.Store() }\n",
       false},
      {"method_callee_rust", LangId::Rust, "fn f() { a.save(); }", "fn f() { a.store(); }", false},
      {"receiver", LangId::TypeScript, "a.save();", "b.save();", true},
      {"receiver_python", LangId::Python, "a.save()\n", "b.save()\n", true},
      {"member_not_called", LangId::TypeScript, "x = a.b.run;", "x = a.b.go;", true},
      {"method_name", LangId::TypeScript, "class A { run() { return 1; } }", "class A { go() { return 1; } }", false},
      {"type_name", LangId::TypeScript, "let a: Foo = b;", "let a: Bar = b;", false},
      {"type_name_rust", LangId::Rust, "fn f(a: Foo) {}", "fn f(a: Bar) {}", false},
      {"number", LangId::TypeScript, "x + 1;", "x + 2;", false},
      {"string", LangId::Python, "x = 'a'\n", "x = 'b'\n", false},
      {"operator", LangId::C, "int f(void) { return a + b; }", "int f(void) { return a - b; }", false},
      {"comments_blank_lines_indentation", LangId::TypeScript, "f(a);\ng(b);\n",
       "f(a);\n\n   // a note\n      /* more */ g(b);\n", true},
      {"comments_python", LangId::Python, "def f(a):\n    return a\n",
       "# head\ndef f(a):\n\n    # inner\n    return a  # tail\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_digest(c.lang, c.a) == root_digest(c.lang, c.b), c.equal) << c.label;
  }
}

TEST(DuplicateFragments, MovingCodeMovesOnlyLines) {
  const auto a = fragments_of("t", LangId::TypeScript, "function f(a) {\n  return g(a) + h(a) * k(a, a, a) - m(a, a, a, a);\n}\n");
  const auto b = fragments_of("t", LangId::TypeScript,
                              "\n\n// moved\nfunction f(a) {\n\n  return g(a) + h(a) * k(a, a, a) - m(a, a, a, a);\n}\n");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->empty());
  std::vector<std::string> ha, hb;
  for (const auto& f : *a) ha.push_back(f.hash);
  for (const auto& f : *b) hb.push_back(f.hash);
  std::sort(ha.begin(), ha.end());
  std::sort(hb.begin(), hb.end());
  EXPECT_EQ(ha, hb);
  // The return statement's fragments: line 2 before, line 6 after.
  EXPECT_EQ(a->back().start_line, 2u);
  EXPECT_EQ(b->back().start_line, 6u);
}

std::string js_array(std::size_t numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers; ++i) text += i ? ",1" : "1";
  return text + "];";
}

// In "[1,...,1];" of n numbers the array costs n and the statement and program n + 2 (a statement
// weighs 2 in JavaScript), so the window's edges fall on chosen nodes.
TEST(DuplicateFragments, CostWindow) {
  struct Case {
    std::size_t numbers;
    std::vector<std::uint32_t> costs;
  };
  const std::vector<Case> cases = {
      {17, {}},                  // statement and program at 19
      {18, {20, 20}},            // statement and program at 20, array at 18
      {6998, {6998, 7000, 7000}},
      {6999, {6999}},            // statement and program at 7001; the array inside them counts
  };
  for (const auto& c : cases) EXPECT_EQ(costs_of(LangId::JavaScript, js_array(c.numbers)), c.costs) << c.numbers;
}

TEST(DuplicateFragments, CStatementsWeighOnlyTheirExpressions) {
  // Each "f(x);" costs 3 (call, callee, argument); statements, blocks and declarations add
  // nothing but the function's name.
  std::string text = "void g(void) {\n";
  for (int i = 0; i < 7; ++i) text += "  f(x);\n";
  text += "}\n";
  EXPECT_EQ(costs_of(LangId::C, text), (std::vector<std::uint32_t>{21, 22, 22}));
  EXPECT_EQ(node_weight(LangId::C, "expression_statement"), 0);
  EXPECT_EQ(node_weight(LangId::JavaScript, "expression_statement"), 2);
  EXPECT_EQ(node_weight(LangId::Go, "short_var_declaration"), 2);
  EXPECT_EQ(node_weight(LangId::Rust, "string_literal"), 1);
  EXPECT_EQ(node_weight(LangId::Python, "string_literal"), 0);
  EXPECT_EQ(node_weight(LangId::Cpp, "call_expression"), 1);
}

// Arrays nested 2000 deep, one number each: program, statement and the arrays at depths 2 to 1499
// are walked; below that nothing counts, so array k (depth 2 + k) costs 1498 - k.
TEST(DuplicateFragments, DepthLimit) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "[1,";
  text += "1";
  for (int i = 0; i < 2000; ++i) text += "]";
  text += ";";
  auto fragments = fragments_of("t", LangId::JavaScript, text);
  ASSERT_TRUE(fragments) << fragments.error();
  EXPECT_EQ(fragments->size(), 1479u + 2u);  // arrays k = 0..1478, the statement and the program
  std::uint32_t smallest = UINT32_MAX, largest = 0;
  for (const auto& f : *fragments) {
    smallest = std::min(smallest, f.cost);
    largest = std::max(largest, f.cost);
  }
  EXPECT_EQ(smallest, 20u);
  EXPECT_EQ(largest, 1500u);
  // A change far below the limit still shows: the folded node keeps its whole text.
  std::string changed = text;
  changed[changed.find("1]")] = '2';
  EXPECT_NE(root_digest(LangId::JavaScript, text), root_digest(LangId::JavaScript, changed));
}

TEST(DuplicateFragments, OrderByStartEndThenHash) {
  std::vector<DuplicateFragment> fragments = {
      {"b", 1, 5, 20}, {"a", 1, 5, 20}, {"c", 1, 3, 20}, {"a", 0, 9, 20}};
  sort_fragments(fragments);
  EXPECT_EQ(fragments, (std::vector<DuplicateFragment>{{"a", 0, 9, 20}, {"c", 1, 3, 20}, {"a", 1, 5, 20},
                                                       {"b", 1, 5, 20}}));

  auto real = fragments_of("t", LangId::Python,
                           "def f(a, b):\n    return g(a) + g(b) + g(a * b) + g(a - b) + g(a + b) + g(b - a)\n");
  ASSERT_TRUE(real);
  ASSERT_GE(real->size(), 3u);
  EXPECT_TRUE(std::is_sorted(real->begin(), real->end(), [](const auto& x, const auto& y) {
    return std::tie(x.start_line, x.end_line, x.hash) < std::tie(y.start_line, y.end_line, y.hash);
  }));
}

TEST(DuplicateFragments, LeafTokens) {
  const std::string text = "a.b.run(x); a.b.run; f(y); let z: T;";
  auto tree = parse_source("t", LangId::TypeScript, text);
  ASSERT_TRUE(tree);
  std::vector<std::string> tokens;
  // Every leaf in document order.
  std::vector<TSNode> todo{tree->root()};
  while (!todo.empty()) {
    TSNode n = todo.back();
    todo.pop_back();
    const std::uint32_t count = ts_node_child_count(n);
    if (count == 0 && ts_node_is_named(n)) tokens.push_back(leaf_token(n, text));
    for (std::uint32_t i = count; i > 0; --i) todo.push_back(ts_node_child(n, i - 1));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"_var", "_field", "run", "_var", "_var", "_field", "_field", "f", "_var",
                                              "_var", "T"}));
}

// Every parsed language's pinned grammar walks, and a duplicated body hashes alike in it.
TEST(DuplicateFragments, EveryParsedLanguage) {
  struct Case {
    LangId lang;
    std::string a, b;  // the same shape, other local names
  };
  const std::vector<Case> cases = {
      {LangId::TypeScript, "function f(a: T) { return g(a) + h(a) * k(a, a) - m(a, a, a); }",
       "function q(z: T) { return g(z) + h(z) * k(z, z) - m(z, z, z); }"},
      {LangId::Tsx, "const A = (a) => <div>{g(a) + h(a) * k(a, a) - m(a, a, a)}</div>;",
       "const B = (z) => <div>{g(z) + h(z) * k(z, z) - m(z, z, z)}</div>;"},
      {LangId::JavaScript, "function f(a) { return g(a) + h(a) * k(a, a) - m(a, a, a); }",
       "function q(z) { return g(z) + h(z) * k(z, z) - m(z, z, z); }"},
      {LangId::Python, "def f(a):\n    return g(a) + h(a) * k(a, a) - m(a, a, a, a)\n",
       "def q(z):\n    return g(z) + h(z) * k(z, z) - m(z, z, z, z)\n"},
      {LangId::Rust, "fn f(a: T) -> T { g(a) + h(a) * k(a, a) - m(a, a, a) }",
       "fn q(z: T) -> T { g(z) + h(z) * k(z, z) - m(z, z, z) }"},
      {LangId::Go, "package p\nfunc f(a T) T { return g(a) + h(a) * k(a, a) - m(a, a, a) }\n",
       "package p\nfunc q(z T) T { return g(z) + h(z) * k(z, z) - m(z, z, z) }\n"},
      {LangId::C, "int f(int a) { return g(a) + h(a) * k(a, a) - m(a, a, a); }",
       "int q(int z) { return g(z) + h(z) * k(z, z) - m(z, z, z); }"},
      {LangId::Cpp, "int f(int a) { return g(a) + h(a) * k(a, a) - m(a, a, a); }",
       "int q(int z) { return g(z) + h(z) * k(z, z) - m(z, z, z); }"},
      {LangId::Zig, "fn f(a: T) T { return g(a) + h(a) * k(a, a) - m(a, a, a); }",
       "fn q(z: T) T { return g(z) + h(z) * k(z, z) - m(z, z, z); }"},
      {LangId::CSharp, "class C { int F(int a) { return G(a) + H(a) * K(a, a) - M(a, a, a) + N(a, a, a, a, a); } }",
       "class C { int F(int z) { return G(z) + H(z) * K(z, z) - M(z, z, z) + N(z, z, z, z, z); } }"},
      {LangId::Yaml, "a: [1, 2, 3]\nb: {c: d}\n", "a: [1, 2, 3]\nb: {c: d}\n"},
  };
  for (const auto& c : cases) {
    const auto a = fragments_of("t", c.lang, c.a), b = fragments_of("t", c.lang, c.b);
    ASSERT_TRUE(a && b) << parser::lang_name(c.lang);
    ASSERT_EQ(a->size(), b->size()) << parser::lang_name(c.lang);
    for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].hash, (*b)[i].hash) << parser::lang_name(c.lang);
    // YAML has no weighted kinds, so it never yields a fragment.
    EXPECT_EQ(a->empty(), c.lang == LangId::Yaml) << parser::lang_name(c.lang);
  }
}

}  // namespace
}  // namespace qor::inspect::scanners::duplicates
