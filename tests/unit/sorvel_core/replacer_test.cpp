// Rewriting matches: templates and their references, the range each edit replaces, the
// indentation of multi-line replacements, and which matches a file yields.

#include "sorvel_core/replacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvel_lang/lang.h"

namespace qor::sorvel_core {
namespace {

using sorvel_lang::AstLang;

// `source` with every outermost match of `pattern` rewritten from `tmpl`.
std::string rewrite(const char* pattern, const char* tmpl, const std::string& source,
                    AstLang lang = AstLang::TypeScript) {
  auto compiled = sorvel_lang::compile_lang_pattern(lang, pattern);
  EXPECT_TRUE(compiled) << pattern;
  // The failed expectation above does not end the function, so this return keeps the pattern from
  // being dereferenced.
  if (!compiled) return {};
  auto doc = parse_source(source, lang.grammar());
  EXPECT_TRUE(doc);
  // The edits are offsets into `source`, so they have to be applied to the very text that was
  // parsed.
  auto edits = replacement_edits(*compiled, parse_template(tmpl), {doc->root(), &*doc});
  return apply_edits(source, std::move(edits));
}

// An edit may cover less than the matched node: in the `const` row the pattern leaves out the
// semicolon, so it stays in the file, while the row with an ellipsis before an element replaces
// the whole node and loses it. A multi capture is copied from the file as one stretch, which keeps
// the two spaces in `a,  b`. With four dollars the first is text and the other three start the
// reference.
TEST(ReplacementEdits, TemplateTable) {
  const struct {
    const char* name;
    const char* pattern;
    const char* tmpl;
    const char* source;
    const char* want;
    // Being last and having a default, this field can be left out by rows that use TypeScript.
    AstLang lang = AstLang::TypeScript;
  } cases[] = {
      {"plain text, verbatim", "foo($A)", "bar()", "foo(1);", "bar();"},
      {"unbound single inserts nothing", "foo($X)", "bar($A)", "foo(1);", "bar();"},
      {"unbound multi inserts nothing", "foo($X)", "bar($$$A)", "foo(1);", "bar();"},
      {"$1 never has a binding", "foo($A)", "bar($1)", "foo(1);", "bar();"},
      {"$$$1 is the multi capture 1", "foo($$$1)", "bar($$$1)", "foo(a, b);", "bar(a, b);"},
      {"$$A is the single A", "foo($A)", "bar($$A)", "foo(1);", "bar(1);"},
      {"$$$$A is a dollar, then the multi A", "foo($$$A)", "$$$$A", "foo(a,  b);", "$a,  b;"},
      {"lower case and a lone dollar stay", "foo($A)", "$a + $ + $A", "foo(1);", "$a + $ + 1;"},
      {"multi capture keeps the file's separators and comments", "foo($$$ARGS)", "bar($$$ARGS)",
       "foo(a, /* c */ b);", "bar(a, /* c */ b);"},
      {"reference at position 0", "foo($A)", "$A", "foo(1);", "1;"},
      {"a terminating token the pattern omits stays", "let $A = $B", "const $A = $B", "let x = 1;",
       "const x = 1;"},
      {"an empty ellipsis before an element replaces the whole node", "let $X = f($$$, $B)", "let $X = g($B)",
       "let x = f(1);", "let x = g(1)"},
      {"outer match hides the inner one", "foo($A)", "bar($A)", "foo(foo(1));", "bar(foo(1));"},
      {"empty template deletes", "foo($A)", "", "x; foo(1); y;", "x; ; y;"},
      {"a µ language's template still writes $", "$A + $B", "$B - $A", "x = a + b\n", "x = b - a\n",
       AstLang::Python},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.pattern, c.tmpl, c.source, c.lang), c.want) << c.name;
}

TEST(ReplacementEdits, MultiLineBindingsFollowTheirReference) {
  // The binding starts on a line indented by 4; each case places it on a template line of another
  // indentation. The whole replacement then takes the matched line's indentation (4).
  const std::string source = "{\n    wrap(call(1,\n        2,\n        3));\n}\n";
  // Two shifts add up. In the first row the binding goes from indent 4 to 8, which moves its
  // second line from 8 to 12, and the whole replacement then moves by 4, to 16. In the other rows
  // the binding goes from 4 to 0 and comes back by 4, so that line ends at 8 as it began.
  const struct {
    const char* name;
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"indent 4 to 8", "if (c) {\n        $A;\n}",
       "{\n    if (c) {\n            call(1,\n                2,\n                3);\n    };\n}\n"},
      {"tab-indented line: indent 0", "{\n\t$A;\n}", "{\n    {\n    \tcall(1,\n        2,\n        3);\n    };\n}\n"},
      {"position 0: indent 0", "$A", "{\n    call(1,\n        2,\n        3);\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite("wrap($A)", c.tmpl, source), c.want) << c.name;
}

TEST(ParseTemplate, FragmentsAndReferences) {
  const RewriteTemplate t = parse_template("a $X\n  b($$$YS) $");
  // Fragments and references alternate, starting and ending with a fragment, so there is one
  // fragment more than there are references. The lone dollar at the end starts no reference and
  // stays in the last fragment.
  EXPECT_EQ(t.fragments, (std::vector<std::string>{"a ", "\n  b(", ") $"}));
  // This must be an ASSERT, because the lines below index into the vector.
  ASSERT_EQ(t.vars.size(), 2u);
  EXPECT_EQ(t.vars[0].name, "X");
  EXPECT_FALSE(t.vars[0].multi);
  EXPECT_EQ(t.vars[0].indent, 0u);
  EXPECT_EQ(t.vars[1].name, "YS");
  EXPECT_TRUE(t.vars[1].multi);
  // The indentation is that of the template line holding the reference, here the two spaces before
  // `b(`, and not the reference's own column.
  EXPECT_EQ(t.vars[1].indent, 2u);
}

// Only the leading run of spaces counts, and a tab ends it. If neither a line feed nor the text's
// start lies within reach, the result is 0: `near` looks back from 405 and finds its line,
// `far_line` looks back from 605 and does not. At position 512 the text's start is exactly at the
// limit and still counts.
TEST(LineIndent, LooksBackAtMost512Bytes) {
  const std::string near = "x\n   " + std::string(400, 'a');
  const std::string far_line = "x\n   " + std::string(600, 'a');
  const std::string far_start = "   " + std::string(600, 'a');
  const struct {
    const char* name;
    std::string text;
    std::size_t pos;
    std::size_t want;
  } cases[] = {
      {"position 0", "    a", 0, 0},
      {"spaces at the text's start", "    a", 4, 4},
      {"the line's leading run only", "  a  b", 6, 2},
      {"spaces, then a tab", "\n  \ta", 5, 2},
      {"a tab first", "\n\t  a", 5, 0},
      {"line feed within reach", near, near.size(), 3},
      {"line feed out of reach", far_line, far_line.size(), 0},
      {"text start within reach", std::string(3, ' ') + std::string(509, 'a'), 512, 3},
      {"text start out of reach", far_start, far_start.size(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(line_indent(c.text, c.pos), c.want) << c.name;
}

// Going deeper adds spaces after each line feed, even on an empty line, and leaves the first line
// alone. Going shallower takes them from the first line too; ` c` has one space where two should
// go and is left as it is.
TEST(Reindent, DeeperShallowerSame) {
  const struct {
    const char* text;
    std::size_t have, need;
    const char* want;
  } cases[] = {
      {"a\n b\n\nc", 2, 2, "a\n b\n\nc"},
      {"a\n  b\n\nc\r", 0, 2, "a\n    b\n  \n  c\r"},
      {"    a\n      b\n c", 4, 2, "  a\n    b\n c"},
  };
  for (const auto& c : cases) EXPECT_EQ(reindent(c.text, c.have, c.need), c.want) << c.text;
}

TEST(ApplyEdits, HighestFirstAndOutOfRangeSkipped) {
  // Each edit is a position, a length to delete and the text to insert. Working from the highest
  // position down keeps the lower offsets valid. The edit at 2 would end at 12 and the one at 9
  // starts past the 5 bytes, so both are skipped, even though the latter deletes nothing.
  std::vector<ReplacementEdit> edits = {{0, 1, "A"}, {4, 1, "E"}, {2, 10, "?"}, {9, 0, "!"}};
  EXPECT_EQ(apply_edits("abcde", edits), "AbcdE");
}

// The one-pass road of disjoint edits builds the text the general road builds; edits that are
// not disjoint (an edit that fits only once a later one has grown the text, two at one place)
// take the general road and give tree-sitter no edit records.
TEST(ApplyEdits, ForReparseBuildsTheSameText) {
  const struct {
    const char* name;
    std::vector<ReplacementEdit> edits;
    // Whether the edits are disjoint in the original text, and with that whether tree_edits is
    // expected to be present. In the row where a later edit grows the text, 2 + 5 = 7 lies past
    // the 5 original bytes but inside the 14 there are after the edit at 4.
    bool disjoint;
  } cases[] = {
      {"none", {}, true},
      {"given out of order", {{4, 1, "E"}, {0, 1, "A"}}, true},
      {"touching", {{0, 2, "X"}, {2, 2, ""}, {4, 1, "YY"}}, true},
      {"whole text", {{0, 5, "z"}}, true},
      {"past the end skipped", {{1, 1, "B"}, {3, 3, "?"}, {9, 0, "!"}}, true},
      {"insertion at the end", {{5, 0, "f"}}, true},
      {"fits once a later edit grew the text", {{4, 1, "EEEEEEEEEE"}, {2, 5, "?"}}, false},
      {"overlapping", {{0, 1, "A"}, {4, 1, "E"}, {2, 10, "?"}, {9, 0, "!"}}, false},
      {"two at one place", {{2, 0, "x"}, {2, 1, "y"}}, false},
  };
  for (const auto& c : cases) {
    const AppliedEdits got = apply_edits_for_reparse("abcde", c.edits);
    // The general road serves as the reference, so no row has to spell out its result.
    EXPECT_EQ(got.text, apply_edits("abcde", c.edits)) << c.name;
    EXPECT_EQ(got.tree_edits.has_value(), c.disjoint) << c.name;
  }
}

}  // namespace
}  // namespace qor::sorvel_core
