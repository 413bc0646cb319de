// Structural matching: meta-variable words and their µ preparation, then pattern and source
// pairs with the matches and bindings they give, and trees too deep for recursion.

#include "sorvel_core/match_tree/match_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_stack.h"
#include "sorvel_lang/lang.h"

namespace qor::sorvel_core {
namespace {

using sorvel_lang::AstLang;

// A word counts only as a whole: the sigil run and the name have to fill it, so "$A b" is no
// meta-variable. One or three sigils give named_only true, and two give false. After one or two
// sigils the name starts with an upper-case letter or an underscore, yet after three a digit will
// do: "$1" is refused while "$$$1" is an ellipsis named "1". A name that starts with an underscore
// is dropped, so "$_X" is the same nameless wildcard as "$_".
TEST(ParseMetaVar, Words) {
  using K = MetaVar::Kind;
  const struct {
    const char* word;
    std::optional<MetaVar> want;
  } cases[] = {
      {"$A", MetaVar{K::Single, "A", true}},
      {"$FOO_1", MetaVar{K::Single, "FOO_1", true}},
      {"$$OP", MetaVar{K::Single, "OP", false}},
      {"$_", MetaVar{K::Wildcard, "", true}},
      {"$_X", MetaVar{K::Wildcard, "", true}},
      {"$$_", MetaVar{K::Wildcard, "", false}},
      {"$$$", MetaVar{K::Ellipsis, "", true}},
      {"$$$_REST", MetaVar{K::Ellipsis, "", true}},
      {"$$$ARGS", MetaVar{K::NamedEllipsis, "ARGS", true}},
      {"$$$1", MetaVar{K::NamedEllipsis, "1", true}},
      {"$$$args", std::nullopt},
      {"$a", std::nullopt},
      {"$1", std::nullopt},
      {"$", std::nullopt},
      {"$$", std::nullopt},
      {"A", std::nullopt},
      {"$A b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta_var(c.word, "$"), c.want) << c.word;
  // The literal is split before B because B is a hex digit, and the escape \xB5 would otherwise
  // run on into it. Two µ play the part of "$$", hence named_only is false.
  EXPECT_EQ(parse_meta_var("\xC2\xB5\xC2\xB5""B", kMicro), (MetaVar{K::Single, "B", false}));
  // Only the sigil passed in counts: where µ is the sigil, a dollar is ordinary text.
  EXPECT_EQ(parse_meta_var("$A", kMicro), std::nullopt);
}

// Each dollar of a run that starts a meta-variable becomes one µ, so the run keeps its length and
// its meaning. Runs that start none stay dollars, as in "$a $1" and "x $$", while a bare "$$$" is
// an ellipsis and is rewritten without a name.
TEST(PreprocessPattern, RunsOfDollars) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"$A + $B", "\xC2\xB5""A + \xC2\xB5""B"},
      {"f($$$)", "f(\xC2\xB5\xC2\xB5\xC2\xB5)"},
      {"$$$ARGS", "\xC2\xB5\xC2\xB5\xC2\xB5""ARGS"},
      {"$_", "\xC2\xB5_"},
      {"$a $1", "$a $1"},
      {"x $$", "x $$"},
      {"x $$$", "x \xC2\xB5\xC2\xB5\xC2\xB5"},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocess_pattern(c.in), c.out) << c.in;
}

// Every match of `pattern` in `source`: "text" or "text {NAME=a; ARGS=[a|,|b]}".
std::vector<std::string> matches(AstLang lang, const char* pattern, const std::string& source) {
  // The pattern is compiled for the language and the source is parsed with the same language's
  // grammar, since node kinds are compared between the two.
  auto compiled = sorvel_lang::compile_lang_pattern(lang, pattern);
  EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().message());
  // EXPECT_TRUE records the failure but goes on, so the helper has to leave here before it
  // dereferences a pattern that did not compile.
  if (!compiled) return {};
  auto doc = parse_source(source, lang.grammar());
  EXPECT_TRUE(doc);
  std::vector<std::string> out;
  // The callback gets one match at a time, in the order of the walk, and returns true to ask for
  // the next one.
  find_all_matches(*compiled, {doc->root(), &*doc}, [&](PatternMatch&& m) {
    std::string s(m.node.text());
    std::string binds;
    for (const auto& [name, node] : m.bindings.single) binds += std::string(name) + "=" + std::string(node.text()) + "; ";
    for (const auto& [name, nodes] : m.bindings.multi) {
      binds += std::string(name) + "=[";
      // A multi binding holds the separators as nodes of their own, so `a, b` is written as
      // [a|,|b], with a bar between nodes and none before the first.
      for (std::size_t i = 0; i < nodes.size(); ++i) binds += (i ? "|" : "") + std::string(nodes[i].text());
      binds += "]; ";
    }
    // This cuts the last "; ": "A=x; " has 5 characters and the first 3 are kept. An ellipsis
    // bound to nothing still writes "ARGS=[]", so it differs from a match that has no bindings and
    // shows its text alone.
    if (!binds.empty()) s += " {" + binds.substr(0, binds.size() - 2) + "}";
    out.push_back(s);
    return true;
  });
  return out;
}

using V = std::vector<std::string>;

// Where a name occurs twice, both places must hold structurally equal code. Spacing does not
// matter, so f(1) equals f( 1 ), and the binding reported is the later one; a comment is a node of
// its own and makes the two differ. In the Go row, two nested nodes cover the same text, so
// "package p" is listed twice before its two tokens.
TEST(FindAllMatches, Table) {
  const struct {
    const char* name;
    AstLang lang;
    const char* pattern;
    const char* source;
    V want;
  } cases[] = {
      {"a name twice binds equal code", AstLang::TypeScript, "$A == $A",
       "x == x; f(1) == f( 1 ); x == y; f(1) == f(1 /* c */);", {"x == x {A=x}", "f(1) == f( 1 ) {A=f( 1 )}"}},
      {"empty ellipsis", AstLang::TypeScript, "foo($$$ARGS)", "foo();", {"foo() {ARGS=[]}"}},
      {"ellipsis binds separators", AstLang::TypeScript, "foo($$$ARGS)", "foo(a, b);", {"foo(a, b) {ARGS=[a|,|b]}"}},
      {"a pattern comma needs a candidate", AstLang::TypeScript, "foo($A, $$$REST)", "foo(x);", {}},
      {"a comment is an extra child", AstLang::TypeScript, "foo($A, $B)", "foo(x, /* c */ y);", {}},
      {"trailing candidate children are ignored", AstLang::TypeScript, "let $A = 1", "let x = 1;", {"let x = 1; {A=x}"}},
      {"$A never binds punctuation", AstLang::TypeScript, "foo($A)", "foo(x);", {"foo(x) {A=x}"}},
      {"multi binding compares named nodes only", AstLang::TypeScript, "f($$$A) + g($$$A)",
       "f(1, 2) + g(1,2); f(1, 2) + g(1);", {"f(1, 2) + g(1,2) {A=[1|,|2]}"}},
      {"nested matches, outer first", AstLang::TypeScript, "foo($$$)", "foo(foo(1));", {"foo(foo(1))", "foo(1)"}},
      {"anonymous meta-variables bind nothing", AstLang::TypeScript, "$_($$$)", "g(1);", {"g(1)"}},
      {"$$A matches anonymous tokens too", AstLang::Go, "$$A", "package p", {"package p {A=package p}",
       "package p {A=package p}", "package {A=package}", "p {A=p}"}},
      {"python with µ", AstLang::Python, "$A + $B", "x = a + b\n", {"a + b {A=a; B=b}"}},
      {"rust call", AstLang::Rust, "kfree($A)", "fn f() { kfree(p); kfree(q, r); }", {"kfree(p) {A=p}"}},
      {"php pattern without tag", AstLang::Php, "$A + 1", "<?php\n$x = $y + 1;\n", {"$y + 1 {A=$y}"}},
  };
  // Whole lists are compared, so a missing match, an extra one or another order fails the row.
  for (const auto& c : cases) EXPECT_EQ(matches(c.lang, c.pattern, c.source), c.want) << c.name;
}

// The program and its statement have the same text, which is why "a + b;" comes twice, each parent
// ahead of its children. The tokens `+` and `;` are absent because a single-sigil variable takes
// named nodes only.
TEST(FindAllMatches, MetaVariableAloneMatchesEveryNamedNode) {
  const V got = matches(AstLang::TypeScript, "$A", "a + b;");
  EXPECT_EQ(got, (V{"a + b; {A=a + b;}", "a + b; {A=a + b;}", "a + b {A=a + b}", "a {A=a}", "b {A=b}"}));
}

TEST(FindAllMatches, DeepTreesDoNotRecurse) {
  // Deep enough to overflow a thread stack if the walk or the comparison recursed per level.
  const int depth = 50000;
  // Two assignments, each with its own tower of 50000 brackets around a 1.
  std::string source = "x = " + std::string(depth, '[') + "1" + std::string(depth, ']') + ";\ny = " +
                       std::string(depth, '[') + "1" + std::string(depth, ']') + ";";
  auto p = sorvel_lang::compile_lang_pattern(AstLang::JavaScript, "$A = $B");
  ASSERT_TRUE(p);
  auto doc = parse_source(source, AstLang(AstLang::JavaScript).grammar());
  ASSERT_TRUE(doc);
  int n = 0;
  // The count is capped at 100, so a walk that reports too many matches ends early and fails on
  // the number.
  find_all_matches(*p, {doc->root(), &*doc}, [&](PatternMatch&&) { return ++n < 100; });
  EXPECT_EQ(n, 2);
  // Two equal deep arrays compare equal without recursion.
  auto same = sorvel_lang::compile_lang_pattern(AstLang::JavaScript, "[$A, $A]");
  ASSERT_TRUE(same);
  const std::string nested = std::string(depth, '[') + "1" + std::string(depth, ']');
  auto pair_doc = parse_source("[" + nested + ", " + nested + "];", AstLang(AstLang::JavaScript).grammar());
  n = 0;
  find_all_matches(*same, {pair_doc->root(), &*pair_doc}, [&](PatternMatch&&) { return ++n < 100; });
  // Only the outermost array has two elements. Each array inside it has one, so it lacks the comma
  // and the second $A that the pattern asks for.
  EXPECT_EQ(n, 1);
}

// A pattern's parse may nest far deeper than its compiled tree may: matching and destroying that
// tree recurse per level. The deepest pattern admitted is compiled, matched and destroyed on a
// quarter of a pool worker's stack; deeper ones are refused without being built.
TEST(CompileLangPattern, NestingDepthIsBounded) {
  auto parens = [](std::size_t n, const char* inner) { return std::string(n, '(') + inner + std::string(n, ')'); };
  // Each parenthesis is one level, the meta-variable inside them one more.
  const std::size_t deepest = kMaxPatternDepth - 1;
  // The limit is written out in this text while `deepest` follows kMaxPatternDepth, so the two
  // have to be kept in step.
  const std::string refusal = "The pattern nests deeper than 500 levels. Please simplify the pattern source.";
  // A failed ASSERT inside the lambda returns from the lambda only, and run_on_small_stack still
  // gives true. This flag is set at the lambda's end and shows that the whole body ran.
  bool done = false;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    {
      // The surrounding braces end the pattern's life here, so its destruction runs on the small
      // stack before the refusals are tried.
      auto p = sorvel_lang::compile_lang_pattern(AstLang::TypeScript, parens(deepest, "$X"));
      ASSERT_TRUE(p) << p.error().message();
      // The parentheses of the call are not part of the nesting the pattern counts. The source has
      // exactly as many nested ones as the pattern, so only the outermost can match and $X is
      // bound once, to `a + b`.
      const std::string source = "f(" + parens(deepest, "a + b") + ");";
      auto doc = parse_source(source, AstLang(AstLang::TypeScript).grammar());
      ASSERT_TRUE(doc);
      std::vector<std::string> bound;
      find_all_matches(*p, {doc->root(), &*doc}, [&](PatternMatch&& m) {
        bound.emplace_back(m.bindings.find_single("X")->text());
        return true;
      });
      EXPECT_EQ(bound, std::vector<std::string>{"a + b"});
    }
    // One level past the limit tests the boundary, and 10000 tests input far beyond it.
    for (std::size_t n : {deepest + 1, std::size_t{10000}}) {
      // The languages differ in how a pattern is prepared: TypeScript keeps "$", Python gets µ,
      // and PHP is read behind an opening tag. The refusal has to be the same for each.
      for (AstLang lang : {AstLang::TypeScript, AstLang::Python, AstLang::Php}) {
        auto p = sorvel_lang::compile_lang_pattern(lang, parens(n, "$X"));
        ASSERT_FALSE(p) << n;
        EXPECT_EQ(p.error().message(), refusal) << n;
      }
    }
    done = true;
  }, 1024 * 1024));
  EXPECT_TRUE(done);
}

TEST(FindAllMatches, StopsWhenAsked) {
  auto p = sorvel_lang::compile_lang_pattern(AstLang::TypeScript, "f()");
  auto doc = parse_source("f(); f(); f();", AstLang(AstLang::TypeScript).grammar());
  int n = 0;
  // The first call returns true (1 < 2) and the second false, so the third f() is not reported and
  // n stays at 2.
  find_all_matches(*p, {doc->root(), &*doc}, [&](PatternMatch&&) { return ++n < 2; });
  EXPECT_EQ(n, 2);
}

// Rows count from 0. The text ends on its second line, after two characters, and its 4 bytes
// include the line feed.
TEST(EndPosition, RowColumnByte) {
  auto doc = parse_source("a\nbc", AstLang(AstLang::TypeScript).grammar());
  auto e = end_position({doc->root(), &*doc});
  EXPECT_EQ(e.row, 1u);
  EXPECT_EQ(e.column, 2u);
  EXPECT_EQ(e.byte, 4u);
}

}  // namespace
}  // namespace qor::sorvel_core
