// Symbols of the query-driven languages (Java, Kotlin, Scala, Swift, Ruby, PHP, Lua, Perl, C#,
// Solidity, SCSS, Bash): every field of every symbol for fixtures that show each language's rules
// (containers and scope chains, method or function, fixed names, kinds read from the source,
// attached doc comments), plus the compiled queries and files with syntax errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parser/extract_query.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

using test::SymbolCase;

// Runs small source texts through symbol extraction and compares the complete result, so a changed
// range, scope or order shows up as a failure. The table feeds one parameterised test. Plain tests
// after it cover rules that need only a short probe, the compiled query of each language, and
// damaged input. Most of them go from file name and text to a list of symbols in one helper call.
// The damaged-input test parses first and extracts from that same tree, because it must also look
// at the tree's error state. Nothing is shared between tests except constant tables.
const SymbolCase kCases[] = {
    {"java_nested_types_fields_constructor", "a.java",
     R"src(package p;

/** Outer doc. */
public class Outer {
  private int a, b;
  /* plain */
  public Outer() {}
  class Inner {
    /** Run it. */
    void run() {}
  }
  enum Color { RED }
}
@interface Marker {}
record Point(int x, int y) {}
interface Shape { double area(); }
)src",
     {S("Outer", K::Class, {2, 0, 12, 1}, "public class Outer", {}, true),
      S("a", K::Variable, {4, 2, 4, 19}, "private int a, b;", {"Outer", }, true),
      S("b", K::Variable, {4, 2, 4, 19}, "private int a, b;", {"Outer", }, true),
      S("Outer", K::Method, {6, 2, 6, 19}, "public Outer() {}", {"Outer", }, true),
      S("Inner", K::Class, {7, 2, 10, 3}, "class Inner", {"Outer", }, true),
      S("run", K::Method, {8, 4, 9, 17}, "void run() {}", {"Outer", "Inner", }, true),
      S("Color", K::Enum, {11, 2, 11, 20}, "enum Color { RED }", {"Outer", }, true),
      S("Marker", K::Interface, {13, 0, 13, 20}, "@interface Marker {}", {}, true),
      S("Point", K::Struct, {14, 0, 14, 29}, "record Point(int x, int y) {}", {}, true),
      S("Shape", K::Interface, {15, 0, 15, 34}, "interface Shape { double area(); }", {}, true),
      S("area", K::Method, {15, 18, 15, 32}, "double area();", {"Shape", }, true),}},
    {"kotlin_objects_doc_comments_type_alias", "a.kt",
     R"src(/**
 * Top doc.
 */
fun top(): Int = 1

object Registry {
  /* not doc */
  fun lookup(name: String) {}
  val size = 3
}

class Box<T>(val item: T) {
  /** Opens. */
  fun open() {}
}

typealias Names = List<String>
)src",
     {S("top", K::Function, {0, 0, 3, 18}, "fun top(): Int = 1", {}, true),
      S("Registry", K::Class, {5, 0, 9, 1}, "object Registry", {}, true),
      S("lookup", K::Method, {7, 2, 7, 29}, "fun lookup(name: String) {}", {"Registry", }, true),
      S("size", K::Variable, {8, 2, 8, 14}, "val size = 3", {"Registry", }, true),
      S("Box", K::Class, {11, 0, 14, 1}, "class Box<T>(val item: T)", {}, true),
      S("open", K::Method, {12, 2, 13, 15}, "fun open() {}", {"Box", }, true),
      S("Names", K::TypeAlias, {16, 0, 16, 30}, "typealias Names = List<String>", {}, true),}},
    // Properties of the file, of a class, object or enum are symbols; the locals of a function,
    // an initialiser block or a lambda are not.
    {"kotlin_locals_are_not_symbols", "a.kt",
     R"src(val limit = 3

class Pool {
  var size = 0
  init { val start = 1 }
  fun grow(): Int {
    val next = size + 1
    listOf(1).forEach { val item = it }
    return next
  }
}
)src",
     {S("limit", K::Variable, {0, 0, 0, 13}, "val limit = 3", {}, true),
      S("Pool", K::Class, {2, 0, 10, 1}, "class Pool", {}, true),
      S("size", K::Variable, {3, 2, 3, 14}, "var size = 0", {"Pool", }, true),
      S("grow", K::Method, {5, 2, 9, 3}, "fun grow(): Int", {"Pool", }, true),}},
    {"swift_locals_are_not_symbols", "a.swift",
     R"src(let limit = 3

struct Pool {
  var size = 0
  func grow() -> Int {
    let next = size + 1
    [1].forEach { let item = $0 }
    return next
  }
}
)src",
     {S("limit", K::Variable, {0, 0, 0, 13}, "let limit = 3", {}, true),
      S("Pool", K::Struct, {2, 0, 9, 1}, "struct Pool", {}, true),
      S("size", K::Variable, {3, 2, 3, 14}, "var size = 0", {"Pool", }, true),
      S("grow", K::Method, {4, 2, 8, 3}, "func grow() -> Int", {"Pool", }, true),}},
    {"scala_objects_traits_givens", "a.scala",
     R"src(object Main {
  def run(): Unit = {}
  val limit = 10
  var count = 0
}

trait Shape {
  def area: Double
}

enum Color {
  case Red
}

class Point(x: Int)

def topLevel(): Int = 1

given intOrd: Ordering[Int] = Ordering.Int

type Id = String
)src",
     {S("Main", K::Class, {0, 0, 4, 1}, "object Main", {}, true),
      S("run", K::Method, {1, 2, 1, 22}, "def run(): Unit = {}", {"Main", }, true),
      S("limit", K::Variable, {2, 2, 2, 16}, "val limit = 10", {"Main", }, true),
      S("count", K::Variable, {3, 2, 3, 15}, "var count = 0", {"Main", }, true),
      S("Shape", K::Interface, {6, 0, 8, 1}, "trait Shape", {}, true),
      S("area", K::Method, {7, 2, 7, 18}, "def area: Double", {"Shape", }, true),
      S("Color", K::Enum, {10, 0, 12, 1}, "enum Color", {}, true),
      S("Point", K::Class, {14, 0, 14, 19}, "class Point(x: Int)", {}, true),
      S("topLevel", K::Function, {16, 0, 16, 23}, "def topLevel(): Int = 1", {}, true),
      S("intOrd", K::Variable, {18, 0, 18, 42}, "given intOrd: Ordering[Int] = Ordering.Int", {}, true),
      S("Id", K::TypeAlias, {20, 0, 20, 16}, "type Id = String", {}, true),}},
    {"swift_declaration_kinds_protocols", "a.swift",
     R"src(/// A point.
struct Point {
  var x: Int
  func norm() -> Int { return x }
}

enum Dir { case up }

class View {}

protocol Drawable {
  func draw()
}

/**
 * Free.
 */
func free() {}

typealias Id = String
)src",
     {S("Point", K::Struct, {0, 0, 4, 1}, "struct Point", {}, true),
      S("x", K::Variable, {2, 2, 2, 12}, "var x: Int", {"Point", }, true),
      S("norm", K::Method, {3, 2, 3, 33}, "func norm() -> Int { return x }", {"Point", }, true),
      S("Dir", K::Enum, {6, 0, 6, 20}, "enum Dir { case up }", {}, true),
      S("View", K::Class, {8, 0, 8, 13}, "class View {}", {}, true),
      S("Drawable", K::Interface, {10, 0, 12, 1}, "protocol Drawable", {}, true),
      S("draw", K::Method, {11, 2, 11, 13}, "func draw()", {"Drawable", }, true),
      S("free", K::Function, {14, 0, 17, 14}, "func free() {}", {}, true),
      S("Id", K::TypeAlias, {19, 0, 19, 21}, "typealias Id = String", {}, true),}},
    {"ruby_modules_classes_singletons", "a.rb",
     R"src(# Module doc.
module A
  VERSION = "1"
  class B
    def run; end
    def self.build; end
  end
end

def top; end
)src",
     {S("A", K::Class, {0, 0, 7, 3}, "module A", {}, true),
      S("VERSION", K::Variable, {2, 2, 2, 15}, "VERSION = \"1\"", {"A", }, true),
      S("B", K::Class, {3, 2, 6, 5}, "class B", {"A", }, true),
      S("run", K::Method, {4, 4, 4, 16}, "def run; end", {"A", "B", }, true),
      S("build", K::Method, {5, 4, 5, 23}, "def self.build; end", {"A", "B", }, true),
      S("top", K::Function, {9, 0, 9, 12}, "def top; end", {}, true),}},
    {"php_braced_namespace", "a.php",
     R"src(<?php
namespace App {
  function helper() {}
  /** The user. */
  class User {
    public $name;
    public function save() {}
  }
  trait Greets { function hi() {} }
  interface Repo { function find(); }
  enum Suit { case Hearts; }
}
)src",
     {S("App", K::Class, {1, 0, 11, 1}, "namespace App", {}, true),
      S("helper", K::Function, {2, 2, 2, 22}, "function helper() {}", {"App", }, true),
      S("User", K::Class, {3, 2, 7, 3}, "class User", {"App", }, true),
      S("name", K::Variable, {5, 4, 5, 17}, "public $name;", {"App", "User", }, true),
      S("save", K::Method, {6, 4, 6, 29}, "public function save() {}", {"App", "User", }, true),
      S("Greets", K::Interface, {8, 2, 8, 35}, "trait Greets { function hi() {} }", {"App", }, true),
      S("hi", K::Method, {8, 17, 8, 33}, "function hi() {}", {"App", "Greets", }, true),
      S("Repo", K::Interface, {9, 2, 9, 37}, "interface Repo { function find(); }", {"App", }, true),
      S("find", K::Method, {9, 19, 9, 35}, "function find();", {"App", "Repo", }, true),
      S("Suit", K::Enum, {10, 2, 10, 28}, "enum Suit { case Hearts; }", {"App", }, true),}},
    {"php_statement_namespace", "b.php",
     R"src(<?php
namespace Flat;
class Loose {}
function free() {}
)src",
     {S("Flat", K::Class, {1, 0, 1, 15}, "namespace Flat;", {}, true),
      S("Loose", K::Class, {2, 0, 2, 14}, "class Loose {}", {}, true),
      S("free", K::Function, {3, 0, 3, 18}, "function free() {}", {}, true),}},
    {"lua_dotted_and_method_names", "a.lua",
     R"src(--- Doc.
function M.f() end
-- plain
function M:g() end
function a.b.c() end
function f() end
local x = 1
y = 2
)src",
     {S("f", K::Method, {0, 0, 1, 18}, "function M.f() end", {"M", }, true),
      S("g", K::Method, {3, 0, 3, 18}, "function M:g() end", {"M", }, true),
      S("c", K::Method, {4, 0, 4, 20}, "function a.b.c() end", {"a.b", }, true),
      S("f", K::Function, {5, 0, 5, 16}, "function f() end", {}, true),
      S("x", K::Variable, {6, 0, 6, 11}, "local x = 1", {}, true),}},
    {"perl_packages", "a.pl",
     R"src(sub early { }
package Foo;
use constant PI => 3.14;
my $count = 0;
sub bar { }
package Bar;
# comment
sub baz { }
package Blocky {
  sub inner { }
}
)src",
     {S("early", K::Function, {0, 0, 0, 13}, "sub early { }", {}, true),
      S("Foo", K::Class, {1, 0, 1, 12}, "package Foo;", {}, true),
      S("PI", K::Variable, {2, 0, 2, 24}, "use constant PI => 3.14;", {"Foo", }, true),
      S("$count", K::Variable, {3, 0, 3, 9}, "my $count", {}, true),
      S("bar", K::Method, {4, 0, 4, 11}, "sub bar { }", {"Foo", }, true),
      S("Bar", K::Class, {5, 0, 5, 12}, "package Bar;", {}, true),
      S("baz", K::Method, {7, 0, 7, 11}, "sub baz { }", {"Bar", }, true),
      S("Blocky", K::Class, {8, 0, 10, 1}, "package Blocky", {}, true),
      S("inner", K::Method, {9, 2, 9, 15}, "sub inner { }", {"Blocky", }, true),}},
    // The grammar ends a definition at column 0 of the next line; a range ends at its last byte.
    {"perl_range_ends_at_last_byte", "a.pl", "sub two {\n}\n\n",
     {S("two", K::Function, {0, 0, 1, 1}, "sub two", {}, true),}},
    {"csharp_braced_namespace_record", "a.cs",
     R"src(namespace A.B {
  // The service.
  public class Service {
    public void Run() {}
    public int Count { get; set; }
  }
  record Rec(int X) { void M() {} }
  struct S {}
  interface I {}
  enum E { One }
}
)src",
     {S("A.B", K::TypeAlias, {0, 0, 10, 1}, "namespace A.B", {}, false),
      S("Service", K::Class, {1, 2, 5, 3}, "public class Service", {"A.B", }, false),
      S("Run", K::Method, {3, 4, 3, 24}, "public void Run() {}", {"A.B", "Service", }, false),
      S("Count", K::Variable, {4, 4, 4, 34}, "public int Count { get; set; }", {"A.B", "Service", }, false),
      S("M", K::Method, {6, 22, 6, 33}, "void M() {}", {"A.B", "Rec", }, false),
      S("S", K::Struct, {7, 2, 7, 13}, "struct S {}", {"A.B", }, false),
      S("I", K::Interface, {8, 2, 8, 16}, "interface I {}", {"A.B", }, false),
      S("E", K::Enum, {9, 2, 9, 16}, "enum E { One }", {"A.B", }, false),}},
    {"csharp_file_scoped_namespace", "b.cs",
     R"src(namespace Flat;
class C {}
)src",
     {S("Flat", K::TypeAlias, {0, 0, 0, 15}, "namespace Flat;", {}, false),
      S("C", K::Class, {1, 0, 1, 10}, "class C {}", {}, false),}},
    {"solidity_contract_members", "a.sol",
     R"src(pragma solidity ^0.8.0;

/// Token.
contract C {
  uint256 v;
  event E(uint a);
  error X();
  struct S { uint a; }
  enum K { A }
  modifier m() { _; }
  constructor() {}
  receive() external payable {}
  fallback() external {}
  function f() public {}
}

library L { function g() internal {} }
interface I { function h() external; }
function free() {}
)src",
     {S("C", K::Class, {2, 0, 14, 1}, "contract C", {}, true),
      S("v", K::Variable, {4, 2, 4, 12}, "uint256 v;", {"C", }, true),
      S("E", K::Function, {5, 2, 5, 18}, "event E(uint a);", {"C", }, true),
      S("X", K::TypeAlias, {6, 2, 6, 12}, "error X();", {"C", }, true),
      S("S", K::Struct, {7, 2, 7, 22}, "struct S { uint a; }", {"C", }, true),
      S("K", K::Enum, {8, 2, 8, 14}, "enum K { A }", {"C", }, true),
      S("m", K::Method, {9, 2, 9, 21}, "modifier m() { _; }", {"C", }, true),
      S("constructor", K::Method, {10, 2, 10, 18}, "constructor() {}", {"C", }, true),
      S("receive", K::Method, {11, 2, 11, 31}, "receive() external payable {}", {"C", }, true),
      S("fallback", K::Method, {12, 2, 12, 24}, "fallback() external {}", {"C", }, true),
      S("f", K::Method, {13, 2, 13, 24}, "function f() public {}", {"C", }, true),
      S("L", K::Class, {16, 0, 16, 38}, "library L { function g() internal {} }", {}, true),
      S("g", K::Method, {16, 12, 16, 36}, "function g() internal {}", {"L", }, true),
      S("I", K::Interface, {17, 0, 17, 38}, "interface I { function h() external; }", {}, true),
      S("h", K::Method, {17, 14, 17, 36}, "function h() external;", {"I", }, true),
      S("free", K::Function, {18, 0, 18, 18}, "function free() {}", {}, true),}},
    {"scss_mixins_variables_selectors", "a.scss",
     R"src(/// Rounds.
@mixin rounded($r) { border-radius: $r; }
@function double($n) { @return $n * 2; }
$primary: #333;
.btn:hover,
.btn:focus {
  color: red;
  .icon { margin: 0; }
}
)src",
     {S("rounded", K::Function, {0, 0, 1, 41}, "@mixin rounded($r) { border-radius: $r; }", {}, true),
      S("double", K::Function, {2, 0, 2, 40}, "@function double($n) { @return $n * 2; }", {}, true),
      S("$primary", K::Variable, {3, 0, 3, 15}, "$primary: #333;", {}, true),
      S(".btn:hover,\n.btn:focus", K::Class, {4, 0, 8, 1}, ".btn:hover,", {}, true),
      S(".icon", K::Class, {7, 2, 7, 22}, ".icon { margin: 0; }", {}, true),}},
    {"bash_both_function_forms", "a.sh",
     R"src(#!/bin/bash
# Greets.
greet() { echo hi; }

function build {
  make
}
f() { :; }; f() { :; }
)src",
     {S("greet", K::Function, {0, 0, 2, 20}, "greet() { echo hi; }", {}, false),
      S("build", K::Function, {4, 0, 6, 1}, "function build", {}, false),
      S("f", K::Function, {7, 0, 7, 10}, "f() { :; }", {}, false),
      S("f", K::Function, {7, 12, 7, 22}, "f() { :; }", {}, false),}},
};

// A row holds a label, a file name, the source and the expected symbols. An expected symbol lists
// name, kind, range, signature, scope chain and a flag, which is false in the C# and Bash rows and
// true in the others. Only TEST_P uses this class: the plain TEST cases below share its name but
// derive from ::testing::Test. They run as suite QueryLanguageSymbols and the table runs as
// Cases/QueryLanguageSymbols, so a filter has to match both.
class QueryLanguageSymbols : public ::testing::TestWithParam<SymbolCase> {};

// Ranges are start row, start column, end row and end column, counted from zero, with the end
// column just past the last character. In the Java fixture `private int a, b;` begins at column 2
// and is 17 characters long, giving {4, 2, 4, 19}, and both a and b carry that range. An attached
// doc comment moves the start up but stays out of the signature: Outer starts at row 2, where its
// comment is, although `public class Outer` is on row 3. The plain comment on row 5 leaves the
// constructor starting at row 6.
TEST_P(QueryLanguageSymbols, ExtractsEveryField) {
  test::expect_case_symbols(GetParam());
}

// TEST_P runs nothing until it is instantiated, and each row of the table becomes a separate test
// here. GoogleTest demands generated names that are unique and made of letters, digits and
// underscores, so keep new labels to that form. When adding rows, note that a dotted name can be
// one scope entry: `a.b.c` in Lua gives c the chain {"a.b"}. A scope can also come from something
// that is not itself a symbol, as with the C# record Rec, which appears only in the chain of M.
INSTANTIATE_TEST_SUITE_P(Cases, QueryLanguageSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

// Edge cases of the shared rules, one language each.
TEST(QueryLanguageSymbols, SharedRules) {
  // Smaller than a table row: there is no label, so the failure messages have to identify the
  // probe by its file name or its source.
  struct Probe {
    // The extension matters, since a probe states its language nowhere else.
    const char* file;
    const char* source;
    // The whole result in order, not a selection: an extra symbol fails the comparison just as a
    // missing one does.
    std::vector<Symbol> expected;
  };
  // To check a range, count rows through the escaped newlines. In the Swift probe `/// Far.` is
  // row 0, the blank line row 1 and far row 2, so the expected start of 2 rather than 0 shows that
  // the comment was left out. In the Kotlin probe the comments are attached, so Box starts at row
  // 0 and open at row 2, though their keywords are on rows 1 and 5. In the Ruby probe the second f
  // would start at column 12 of row 0, and only the one ending at column 10 is expected.
  const Probe probes[] = {
      // A blank line detaches a doc comment; a plain block comment never attaches.
      {"a.swift", "/// Far.\n\nfunc far() {}\n/* plain */\nfunc near() {}\n",
       {S("far", K::Function, {2, 0, 2, 13}, "func far() {}", {}, true),
        S("near", K::Function, {4, 0, 4, 14}, "func near() {}", {}, true)}},
      // Kotlin's block doc comment over a class and its member.
      {"a.kt", "/** Box. */\nclass Box {\n  /**\n   * Opens.\n   */\n  fun open() {}\n}\n",
       {S("Box", K::Class, {0, 0, 6, 1}, "class Box", {}, true),
        S("open", K::Method, {2, 2, 5, 15}, "fun open() {}", {"Box"}, true)}},
      // The same function twice on one line collapses into the first (the shell case keeps both).
      {"a.rb", "def f; end; def f; end\n", {S("f", K::Function, {0, 0, 0, 10}, "def f; end", {}, true)}},
      // Private members are exported all the same.
      {"a.java", "class A { private void f() {} }\n",
       {S("A", K::Class, {0, 0, 0, 31}, "class A { private void f() {} }", {}, true),
        S("f", K::Method, {0, 10, 0, 29}, "private void f() {}", {"A"}, true)}},
      // Perl: a sub takes the nearest package above it; a package never scopes itself.
      {"a.pl", "package A;\npackage B;\nsub s { }\n",
       {S("A", K::Class, {0, 0, 0, 10}, "package A;", {}, true), S("B", K::Class, {1, 0, 1, 10}, "package B;", {}, true),
        S("s", K::Method, {2, 0, 2, 9}, "sub s { }", {"B"}, true)}},
  };
  // One test walks all the probes, so a mismatch in one is recorded and the loop goes on to the
  // next.
  for (const auto& p : probes) {
    auto symbols = test::extract_text(p.file, p.source);
    // This has to stop the test, because the next line dereferences the result and a failed
    // extraction holds no list.
    ASSERT_TRUE(symbols.has_value()) << p.file;
    // Vector equality compares length, order and elements together. The source is printed on a
    // mismatch so that rows and columns can be counted against it.
    EXPECT_EQ(*symbols, p.expected) << p.source;
  }
}

// A scope chain is built from named containers only. The class body passed to `new Object()`
// encloses inner but has no name, so it must add neither an empty entry nor the name of the type
// it extends.
TEST(QueryLanguageSymbols, ContainerWithoutNameIsSkipped) {
  // An anonymous Java class body sits between the method and its named class.
  const char* source = "class A {\n  Object o = new Object() {\n    void inner() {}\n  };\n}\n";
  auto symbols = test::extract_text("a.java", source);
  ASSERT_TRUE(symbols.has_value());
  // Searching by name keeps this test on the scope rule alone. Whether the field o or other
  // symbols are reported as well makes no difference here.
  auto inner = std::find_if(symbols->begin(), symbols->end(), [](const Symbol& s) { return s.name == "inner"; });
  // The iterator is dereferenced below, which would be undefined at end(), so a missing symbol
  // must abort the test.
  ASSERT_NE(inner, symbols->end());
  // Comparing the full chain rather than looking for "A" inside it also rejects an additional
  // entry for the anonymous body.
  EXPECT_EQ(inner->scope_chain, std::vector<std::string>{"A"});
}

// This list is kept by hand. A language that gains a symbol query has to be added here, or the
// test below will not cover its query. HTML, Markdown, Vue, JSON and YAML appear in the
// damaged-input test but are not expected to have an entry here.
const LangId kQueryLanguages[] = {LangId::CSharp, LangId::Bash, LangId::Solidity, LangId::Scss,
                                  LangId::Scala,  LangId::Java, LangId::Ruby,     LangId::Kotlin,
                                  LangId::Swift,  LangId::Php,  LangId::Lua,      LangId::Perl};

// A query is written as text and checked against its grammar when it is compiled, so a node name
// the grammar lacks only shows up at run time. Asking for each query directly reports that as a
// compile error for a named language, instead of as missing symbols in some fixture.
TEST(QueryLanguageSymbols, QueriesCompileWithRoleCaptures) {
  for (LangId lang : kQueryLanguages) {
    // Two kinds of failure are possible: a null pointer when there is no query for the language,
    // and a result holding an error when there is one that did not compile.
    const QueryResult* query = symbol_query(lang);
    // Must come before the next check, which reads through the pointer.
    ASSERT_NE(query, nullptr) << lang_name(lang);
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a query that compiled.
    ASSERT_TRUE(query->has_value()) << query->error();
    // Every capture is a role's definition or name.
    for (const std::string& name : (*query)->capture_names()) {
      // The suffix tells a whole definition from its name. A capture called `method.def` or
      // `method.name` passes, while a helper capture such as `method.body` fails. This is an
      // EXPECT, so every offending capture of a query is listed in one run.
      EXPECT_TRUE(name.ends_with(".def") || name.ends_with(".name")) << lang_name(lang) << " " << name;
    }
  }
}

// A broken file still yields the definitions the parser recovered, and never an error.
TEST(QueryLanguageSymbols, SyntaxErrorsYieldWhatStillMatches) {
  // A fixture here states only one name that has to survive. What else is recovered depends on how
  // each grammar repairs the damage, so the test leaves it open.
  struct Broken {
    const char* file;
    const char* source;
    // Null turns off the name check alone; extraction must still succeed for that fixture.
    const char* survivor;  // a definition before the damage; none where recovery keeps no structure
  };
  // In the Java fixture class A closes on row 0 and the unfinished parameter list `bad( {` is on
  // row 1, so ok must be found whatever becomes of B. Names are matched exactly, including case:
  // the C#, HTML and Markdown fixtures expect "Ok" with a capital. When adding a fixture, put the
  // damage after the survivor or in a separate part of the text, or recovery may swallow both.
  const Broken cases[] = {
      {"a.java", "class A { void ok() {} }\nclass B { void bad( { }\n", "ok"},
      {"a.kt", "fun ok() {}\nfun bad( {\n", "ok"},
      {"a.scala", "object A { def ok() = 1 }\nobject B { def bad( = }\n", "ok"},
      {"a.swift", "func ok() {}\nfunc bad( {\n", "ok"},
      {"a.rb", "def ok; end\ndef bad(\n", "ok"},
      {"a.php", "<?php function ok() {}\nfunction bad( {\n", "ok"},
      {"a.lua", "function ok() end\nfunction bad( end\n", "ok"},
      {"a.pl", "sub ok { }\nsub bad { \n", "ok"},
      {"a.cs", "class A { void Ok() {} }\nclass B { void Bad( { }\n", "Ok"},
      {"a.sol", "contract A { function ok() public {} }\ncontract B { function bad( }\n", "ok"},
      {"a.scss", "$ok: 1;\n.a { color: }\n}\n", "$ok"},
      {"a.sh", "ok() { :; }\nbad() { \n", "ok"},
      {"a.html", "<h1>Ok</h1>\n<h2><div>\n", "Ok"},
      {"a.md", "# Ok\n\n```\nunclosed\n", "Ok"},
      {"a.vue", "<template><p></template>\n<script>x = </scr\n", "template"},
      {"a.json", "{\"ok\": 1, \"bad\": }\n", "ok"},
      // The YAML grammar turns the whole stream into one error node: no document, no symbols.
      {"a.yaml", "ok: 1\nbad: [\n", nullptr},
  };
  // Failed ASSERT checks in this loop end the whole test and leave later fixtures untried, while a
  // missing survivor is only recorded.
  for (const auto& c : cases) {
    // The language is needed twice below, for parsing and for extraction, so it is worked out once
    // from the file name.
    auto lang = detect_lang_from_path(c.file);
    ASSERT_TRUE(lang.has_value());
    // The tree is kept in a local variable because extraction receives only tree.get() and reads
    // it while this object is still alive.
    Tree tree = test::parse_text(*lang, c.source);
    // The Markdown block grammar accepts any text; every other fixture must really be broken.
    if (*lang != LangId::Markdown) {
      // Guards the fixture itself. If a grammar came to accept one of these texts, the survivor
      // would be found in a clean tree and the test would pass without exercising recovery.
      ASSERT_TRUE(ts_node_has_error(tree.root())) << c.file;
    }
    // Extraction runs on the tree that was just inspected, not on a second parse, so the error
    // state checked above belongs to the same input.
    auto symbols = extract_symbols(c.source, tree.get(), *lang);
    // Runs before the null check below, so the YAML fixture is also held to the rule that damage
    // gives a result and not an error. An empty list is enough for it.
    ASSERT_TRUE(symbols.has_value()) << c.file;
    if (!c.survivor) continue;
    // A null survivor must not reach this comparison, since comparing a string with a null
    // character pointer is undefined.
    bool found = std::any_of(symbols->begin(), symbols->end(), [&](const Symbol& s) { return s.name == c.survivor; });
    EXPECT_TRUE(found) << c.file;
  }
}

}  // namespace
}  // namespace qor::parser
