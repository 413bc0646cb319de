// Rust paths and use trees read as text: which texts are plain paths, which entries a use tree
// binds and in which order, and that a generated tree of any depth neither overflows the stack nor
// expands past the depth bound.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "callgraph/rust_paths.h"

namespace qor::callgraph {
namespace {

struct PathCase {
  const char* text;
  std::optional<std::vector<std::string>> expected;
};

TEST(ParseRustPath, Table) {
  const std::vector<PathCase> cases = {
      {"crate::util::parse;", std::vector<std::string>{"crate", "util", "parse"}},
      {"  a :: b ;; ", std::vector<std::string>{"a", "b"}},
      {"r#type::x", std::vector<std::string>{"type", "x"}},
      {"foo", std::vector<std::string>{"foo"}},
      {"a::*", std::nullopt},
      {"a::{b}", std::nullopt},
      {"a::", std::nullopt},
      {"::a", std::nullopt},
      {"a b", std::nullopt},
      {"a::\xC3\xA9", std::nullopt},  // a::é
      {"a-b", std::nullopt},
      {"r#::x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rust_path(c.text), c.expected) << c.text;
}

UseEntry module(const char* path, const char* name) { return {path, name, std::nullopt}; }
UseEntry item(const char* path, const char* name, const char* it) { return {path, name, std::string(it)}; }

struct TreeCase {
  const char* text;
  std::vector<UseEntry> expected;
};

TEST(ExpandUseTree, Table) {
  const std::vector<TreeCase> cases = {
      {"a::b::c", {item("a::b", "c", "c"), module("a::b::c", "c")}},
      {"a::b as c", {item("a", "c", "b"), module("a::b", "c")}},
      {"foo", {module("foo", "foo")}},
      {"crate::a::{self, b as c, d::{e}}",
       {module("crate::a", "a"), item("crate::a", "c", "b"), module("crate::a::b", "c"), item("crate::a::d", "e", "e"),
        module("crate::a::d::e", "e")}},
      // Inside braces "self as x" is the path base::self, not the module itself.
      {"a::{self as x}", {item("a", "x", "self"), module("a::self", "x")}},
      {"{a, b::c}", {module("a", "a"), item("b", "c", "c"), module("b::c", "c")}},
      {"a::{ b , , {c} }", {item("a", "b", "b"), module("a::b", "b"), item("a", "c", "c"), module("a::c", "c")}},
      {"a::*", {}},
      {"a::{b}::c", {}},
      {"a::{b", {}},
      {"a::b}", {}},
      {"a::{b}}", {}},
      {"{self}", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    std::vector<UseEntry> out;
    expand_use_tree(c.text, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(ExpandUseTree, AppendsToWhatIsThere) {
  std::vector<UseEntry> out{module("x", "x")};
  expand_use_tree("y", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], module("y", "y"));
}

// m0::{x0, m1::{x1, m2::{...}}}: the leaf x<k> sits in the group at depth k + 1.
std::string nested_tree(std::size_t depth) {
  std::string text;
  for (std::size_t k = 0; k < depth; ++k) text += "m" + std::to_string(k) + "::{x" + std::to_string(k) + ", ";
  text += "leaf";
  text.append(depth, '}');
  return text;
}

TEST(ExpandUseTree, DeepTreeStopsAtTheDepthBound) {
  for (std::size_t depth : {std::size_t{1500}, std::size_t{1501}, std::size_t{100000}}) {
    std::vector<UseEntry> out;
    expand_use_tree(nested_tree(depth), out);
    const std::size_t leaves = depth <= kMaxUseTreeDepth ? depth + 1 : kMaxUseTreeDepth;
    ASSERT_EQ(out.size(), 2 * leaves) << depth;
    const std::string last = depth <= kMaxUseTreeDepth ? "leaf" : "x" + std::to_string(kMaxUseTreeDepth - 1);
    EXPECT_EQ(out.back().local_name, last) << depth;
    EXPECT_EQ(out.front(), item("m0", "x0", "x0"));
    // The deepest entry's path spells out every group above it.
    EXPECT_TRUE(out.back().path.starts_with("m0::m1::m2::")) << depth;
  }
}

}  // namespace
}  // namespace qor::callgraph
