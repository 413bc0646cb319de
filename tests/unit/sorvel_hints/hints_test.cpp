// Pattern hints: which patterns get which advice, and the exact texts.

#include "sorvel_hints/hints.h"

#include <gtest/gtest.h>

namespace qor::sorvel_hints {
namespace {

using sorvel_lang::AstLang;

// These texts are compared byte for byte, so a change of wording has to be made here as well. The
// three hex escapes are the UTF-8 bytes of a dash.
constexpr const char* kEscape =
    "Hint: \"\\w\", \"\\d\", \"\\s\", \"\\b\" are regex escapes. sorvel matches AST nodes, not text \xE2\x80\x94 use "
    "$VAR for any identifier, $$$ for multiple nodes, or switch to grep for text search.";
constexpr const char* kClass =
    "Hint: \"[a-z]\" / \"[0-9]\" character classes are regex, not AST. Use $VAR to match any identifier, or switch "
    "to grep for text search.";
constexpr const char* kWildcard =
    "Hint: \".*\" / \".+\" are regex wildcards. In sorvel use $$$ for multiple AST nodes and $VAR for a single node. "
    "For text patterns, switch to grep.";
// The sigils and the quoted `|` are part of the advice. This text is the same for each language,
// which is why it lists several meanings of the bar.
constexpr const char* kAlternation =
    "Hint: \"|\" does NOT mean alternation in sorvel \xE2\x80\x94 patterns are AST-shaped, not text-shaped. sorvel "
    "parses `|` as bitwise-or / Rust match-arm / closure delimiter (depending on language), not as \"match any of "
    "these\". Options: (a) fire one sorvel_search per alternative, (b) wrap in an enclosing AST node that captures "
    "the whole match-arm or expression, or (c) use grep with a regex like \"foo|bar\".";
constexpr const char* kFunction =
    "Hint: JS/TS function patterns need params and body. Try: \"function $NAME($$$) { $$$ }\" (or `export async "
    "function ...`).";
constexpr const char* kFn =
    "Hint: Rust fn patterns need params and body. Try: \"fn $NAME($$$) { $$$ }\" (or `pub fn ...` / `async fn ...`).";
constexpr const char* kFunc =
    "Hint: Go function patterns need params and body. Try: \"func $NAME($$$) { $$$ }\" (or `func ($R Recv) "
    "$NAME($$$) ...`).";

// The regex checks come ahead of the language's own advice, so `fn foo\w` gets the escape hint. A
// "$" in the pattern turns off the wildcard and alternation hints. Alternation also needs plain
// alternatives: a doubled bar, a leading bar, a bar inside a string or an alternative of two words
// gives none. The Python hints quote the pattern back with its outer blanks and final colon
// removed, and their "\\n" is a backslash and an n, not a line feed.
TEST(PatternHint, Table) {
  const struct {
    const char* pattern;
    AstLang lang;
    const char* want;  // nullptr: no hint
  } cases[] = {
      {"foo\\w+", AstLang::Go, kEscape},
      {"x\\B", AstLang::Php, kEscape},
      {"arr[a-z]", AstLang::TypeScript, kClass},
      {"arr[i]", AstLang::TypeScript, nullptr},
      {"foo.*", AstLang::TypeScript, kWildcard},
      {"$A.*", AstLang::TypeScript, nullptr},
      {"foo.+bar", AstLang::Rust, kWildcard},
      {"foo|bar", AstLang::TypeScript, kAlternation},
      {"foo() | bar[0]", AstLang::TypeScript, kAlternation},
      {"$A | $B", AstLang::TypeScript, nullptr},
      {"foo || bar", AstLang::TypeScript, nullptr},
      {"x = \"a|b\"", AstLang::TypeScript, nullptr},
      {"|foo|bar", AstLang::Rust, nullptr},
      {"foo | a b", AstLang::Rust, nullptr},
      {"fn $NAME", AstLang::Rust, kFn},
      {"pub async fn $NAME  ", AstLang::Rust, kFn},
      {"pub fn $NAME()", AstLang::Rust, nullptr},
      {"fn $name", AstLang::Rust, nullptr},
      {"export function $F", AstLang::TypeScript, kFunction},
      {"export async function $F", AstLang::Tsx, kFunction},
      {"function $$$F", AstLang::JavaScript, nullptr},
      {"func $NAME", AstLang::Go, kFunc},
      {"func $NAME", AstLang::Rust, nullptr},
      {"def $F($$$ARGS):", AstLang::Python,
       "Hint: Python def patterns need a body. Try: \"def $F($$$ARGS)\\n    $$$\" (or drop the trailing colon and add "
       "`: $$$`)."},
      {"  async def $F():  ", AstLang::Python,
       "Hint: Python def patterns need a body. Try: \"async def $F()\\n    $$$\" (or drop the trailing colon and add "
       "`: $$$`)."},
      {"class $C:", AstLang::Python, "Hint: Python class patterns need a body. Try: \"class $C\\n    $$$\"."},
      {"class $C:", AstLang::Java, nullptr},
      {"fn $N.*", AstLang::Rust, nullptr},  // has "$": no wildcard hint; the name is not bare
      {"fn foo\\w", AstLang::Rust, kEscape},  // regex-looking wins
  };
  for (const auto& c : cases) {
    auto got = pattern_hint(c.pattern, c.lang);
    // A null `want` cannot be compared as text, so rows that expect no hint go through the other
    // branch.
    if (c.want) {
      // If the hint is missing, value_or supplies a visible word, so the row fails with a readable
      // difference and an empty optional is not read.
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.pattern;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.pattern;
    }
  }
}

// Blanks may follow the variable but not precede it, and the name must be in upper case and not
// empty. A multi-node variable or one followed by parentheses is not bare, in line with the rows
// above where `function $$$F` and `pub fn $NAME()` get no hint.
TEST(IsBareMetaVariable, Shapes) {
  EXPECT_TRUE(is_bare_meta_variable("$NAME"));
  EXPECT_TRUE(is_bare_meta_variable("$N_1 \t"));
  EXPECT_FALSE(is_bare_meta_variable(" $NAME"));
  EXPECT_FALSE(is_bare_meta_variable("$Name"));
  EXPECT_FALSE(is_bare_meta_variable("$"));
  EXPECT_FALSE(is_bare_meta_variable("$$$ARGS"));
  EXPECT_FALSE(is_bare_meta_variable("$NAME()"));
}

}  // namespace
}  // namespace qor::sorvel_hints
