// Every compiled-in grammar loads into the runtime (its ABI is one the runtime accepts) and parses
// a small, ordinary file of its language without an error node. This is what breaks when a pin
// moves to an ABI the runtime rejects, when a scanner is left out of the build (external tokens
// such as heredocs, indentation or raw strings then fail), when two grammars are wired to the
// wrong entry point, or when a scanner misbehaves under the sanitizers.

#include "parser/grammars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Takes each row of a sample table through one parse: fetch the language, give it to a fresh
// parser, parse the text, then look at the tree. The checks build on each other, so a null
// language, a refused ABI or a null tree ends the case before later steps use it. The last three
// checks are independent and all report. A row owns nothing; it points at string literals and a
// grammar function. Parser and tree belong to smart pointers, while the node string and the cursor
// are released by hand in the helpers that create them.
struct GrammarCase {
  const char *name;
  // Held as a function and called in the test body, so a grammar that returns null fails its own
  // case and leaves the other rows running.
  const TSLanguage *(*language)();
  const char *root_kind;  // kind of the root node
  // An error-free tree can still have the wrong shape, so each sample names one construct that has
  // to be recognised as such.
  const char *inner_kind; // a node kind the sample must produce somewhere in its tree
  // Measured with strlen, so a sample cannot contain a NUL byte. The src delimiter is needed
  // because samples may contain a parenthesis followed by a quote, as the C++ one does in its own
  // raw string. The bash and PHP samples start right after the opening parenthesis, which makes #!
  // and <?php the first bytes of the text.
  const char *source;
};

// The first column becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores; hence c_sharp and php_only.
const GrammarCase kCases[] = {
    {"typescript", tree_sitter_typescript, "program", "interface_declaration", R"src(
interface Point { x: number; y: number }

export function norm(p: Point): number {
  return Math.sqrt(p.x * p.x + p.y * p.y);
}
)src"},
    // JSX only parses with the TSX grammar, so this also tells tsx from typescript.
    {"tsx", tree_sitter_tsx, "program", "jsx_element", R"src(
export function Greeting({ name }: { name: string }) {
  return <div className="greeting">Hello, {name}</div>;
}
)src"},
    {"javascript", tree_sitter_javascript, "program", "template_substitution", R"src(
class Counter {
  #count = 0;
  increment() { return ++this.#count; }
}
const c = new Counter();
console.log(`count: ${c.increment()}`);
)src"},
    // Indentation comes from the external scanner.
    {"python", tree_sitter_python, "module", "function_definition", R"src(
class Stack:
    def __init__(self):
        self.items = []

    def push(self, item):
        self.items.append(item)
)src"},
    {"rust", tree_sitter_rust, "source_file", "raw_string_literal", R"src(
struct Point { x: f64, y: f64 }

impl Point {
    fn norm(&self) -> f64 {
        let _label = r#"a "raw" string"#;
        (self.x * self.x + self.y * self.y).sqrt()
    }
}
)src"},
    {"go", tree_sitter_go, "source_file", "function_declaration", R"src(
package main

import "fmt"

func main() {
	fmt.Println("hello")
}
)src"},
    {"c", tree_sitter_c, "translation_unit", "function_definition", R"src(
#include <stdio.h>

static int add(int a, int b) { return a + b; }

int main(void) {
  printf("%d\n", add(1, 2));
  return 0;
}
)src"},
    {"cpp", tree_sitter_cpp, "translation_unit", "raw_string_literal", R"src(
#include <string>

namespace geo {
template <typename T>
class Box {
 public:
  explicit Box(T v) : value_(v) {}
  T get() const { return value_; }
  std::string tag() const { return R"(box)"; }

 private:
  T value_;
};
}  // namespace geo
)src"},
    {"zig", tree_sitter_zig, "source_file", "function_declaration", R"src(
const std = @import("std");

pub fn add(a: i32, b: i32) i32 {
    return a + b;
}
)src"},
    {"c_sharp", tree_sitter_c_sharp, "compilation_unit", "interpolated_string_expression", R"src(
namespace Demo;

public class Greeter
{
    public string Greet(string name) => $"Hello, {name}";
}
)src"},
    // The heredoc body is an external token.
    {"bash", tree_sitter_bash, "program", "heredoc_body", R"src(#!/bin/bash
set -euo pipefail

greet() {
  local name="$1"
  echo "hello, ${name}"
}

cat <<EOF
user: $USER
EOF
greet world
)src"},
    {"html", tree_sitter_html, "document", "script_element", R"src(<!DOCTYPE html>
<html>
  <head><title>Demo</title></head>
  <body>
    <p class="intro">Hello</p>
    <script>let x = 1 < 2;</script>
  </body>
</html>
)src"},
    {"markdown", tree_sitter_markdown, "document", "fenced_code_block", R"src(# Title

Some *text* here.

- item one
- item two

```python
print("hi")
```
)src"},
    {"solidity", tree_sitter_solidity, "source_file", "contract_declaration", R"src(
// SPDX-License-Identifier: MIT
pragma solidity ^0.8.0;

contract Counter {
    uint256 public count;

    function increment() public {
        count += 1;
    }
}
)src"},
    {"scss", tree_sitter_scss, "stylesheet", "mixin_statement", R"src(
$primary: #333;

@mixin rounded($r) {
  border-radius: $r;
}

.card {
  color: $primary;
  @include rounded(4px);
  &:hover { color: red; }
}
)src"},
    {"vue", tree_sitter_vue, "component", "script_element", R"src(<template>
  <div class="hello">{{ message }}</div>
</template>

<script>
export default {
  data() {
    return { message: "hi" };
  },
};
</script>

<style scoped>
.hello { color: red; }
</style>
)src"},
    {"json", tree_sitter_json, "document", "pair", R"src({
  "name": "demo",
  "version": 1,
  "tags": ["a", "b"],
  "nested": {"ok": true, "none": null}
}
)src"},
    {"scala", tree_sitter_scala, "compilation_unit", "interpolated_string_expression", R"src(
object Main {
  case class Point(x: Int, y: Int)

  def main(args: Array[String]): Unit = {
    val p = Point(1, 2)
    println(s"point: $p")
  }
}
)src"},
    {"java", tree_sitter_java, "program", "method_declaration", R"src(
package demo;

public class Greeter {
    private final String name;

    public Greeter(String name) { this.name = name; }

    public String greet() { return "Hello, " + name; }
}
)src"},
    {"ruby", tree_sitter_ruby, "program", "interpolation", R"src(
class Greeter
  def initialize(name)
    @name = name
  end

  def greet
    "Hello, #{@name}"
  end
end
)src"},
    {"kotlin", tree_sitter_kotlin, "source_file", "function_declaration", R"src(
data class Point(val x: Int, val y: Int)

fun main() {
    val p = Point(1, 2)
    println("point: ${p.x}")
}
)src"},
    {"swift", tree_sitter_swift, "source_file", "function_declaration", R"src(
struct Point {
    var x: Double
    var y: Double

    func norm() -> Double {
        return (x * x + y * y).squareRoot()
    }
}

let p = Point(x: 3, y: 4)
print("norm: \(p.norm())")
)src"},
    {"php", tree_sitter_php, "program", "method_declaration", R"src(<?php

namespace App;

class Greeter
{
    public function greet(string $name): string
    {
        return "Hello, {$name}";
    }
}
)src"},
    // Bare PHP, as structural search sees a pattern: no <?php tag.
    {"php_only", tree_sitter_php_only, "program", "method_declaration", R"src(
class Greeter
{
    public function greet(string $name): string
    {
        return "Hello, {$name}";
    }
}
)src"},
    {"lua", tree_sitter_lua, "chunk", "function_declaration", R"src(
local M = {}

function M.add(a, b)
  return a + b
end

--[[ a block
comment ]]
local banner = [[long string]]
return M
)src"},
    {"perl", tree_sitter_perl, "source_file", "function_definition", R"src(
use strict;
use warnings;

sub greet {
    my ($name) = @_;
    print "Hello, $name\n";
}

greet("world");
)src"},
    {"yaml", tree_sitter_yaml, "stream", "block_scalar", R"src(name: demo
version: 1
tags:
  - a
  - b
nested:
  key: "value"
  block: |
    line one
    line two
)src"},
};
// Adding or dropping a row stops the build until this number is changed too. It counts rows only
// and does not see which grammars they name.
static_assert(std::size(kCases) == 27, "one sample per grammar of src/grammars.h");

// Runs on every way out of the test, including the early return that a failed ASSERT makes.
struct ParserDeleter {
  void operator()(TSParser *p) const { ts_parser_delete(p); }
};
// The tree is declared after the parser in the test, so it is destroyed first.
struct TreeDeleter {
  void operator()(TSTree *t) const { ts_tree_delete(t); }
};

// ts_node_string allocates with malloc and leaves the result to the caller, so the text is copied
// before it is freed. The test calls this only inside failure messages, which googletest evaluates
// only when a check fails.
std::string sexp(TSNode node) {
  char *s = ts_node_string(node);
  std::string out(s);
  std::free(s);
  return out;
}

// Moves one cursor instead of recursing, so a deep tree costs no call stack. The root itself
// counts as a match, and kinds are compared whole, so "pair" does not match a longer kind that
// contains it.
bool contains_kind(TSNode root, const char *kind) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool found = false;
  // Pre-order walk; ends when the cursor climbs back past the root.
  for (;;) {
    if (std::strcmp(ts_node_type(ts_tree_cursor_current_node(&cursor)), kind) == 0) {
      found = true;
      break;
    }
    // Going down comes first; continue returns to the comparison, so a child is tested before its
    // parent's siblings.
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    // At a leaf, step to the next sibling or climb until an ancestor has one. In a tree A(B(C), D)
    // the cursor goes from C up to B and then across to D. Nodes passed on the climb are not
    // compared again, since they were tested on the way down.
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        // goto_parent fails at the node the cursor was created on, which leaves moved false and
        // ends the outer loop as well.
        break;
      }
    }
    if (!moved) break;
  }
  // Both exits, found and exhausted, break to this point, because the cursor holds memory of its
  // own.
  ts_tree_cursor_delete(&cursor);
  return found;
}

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ParsesSampleWithoutErrors) {
  const GrammarCase &c = GetParam();
  const TSLanguage *language = c.language();
  ASSERT_NE(language, nullptr);

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // Returns false when the language's ABI is outside the range the runtime supports; the message
  // prints the number that was refused.
  ASSERT_TRUE(ts_parser_set_language(parser.get(), language))
      << "runtime rejects ABI " << ts_language_abi_version(language);

  // The null argument is the old tree, so this is a full parse and not an incremental one.
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, c.source, std::strlen(c.source)));
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree.get());

  // The flag on the root covers its whole subtree, so one query is enough for the entire sample.
  EXPECT_FALSE(ts_node_has_error(root)) << sexp(root);
  EXPECT_STREQ(ts_node_type(root), c.root_kind);
  EXPECT_TRUE(contains_kind(root, c.inner_kind)) << "no " << c.inner_kind << " in " << sexp(root);
}

// Gives names such as AllGrammars/GrammarTest.ParsesSampleWithoutErrors/python, so a single
// grammar can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(AllGrammars, GrammarTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GrammarCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
