// Structural-search languages: names and aliases, extensions, and the compile of a pattern for a
// language (µ preparation, the five pattern errors, PHP's two grammars).

#include "sorvel_lang/lang.h"

#include <gtest/gtest.h>

#include <string>

#include "sorvel_core/match_tree/match_node.h"

namespace qor::sorvel_lang {
namespace {

using sorvel_core::Branch;
using sorvel_core::Leaf;
using sorvel_core::MetaVar;
using sorvel_core::PatternError;

// Letter case is ignored by Unicode rules and not just for ASCII, but nothing is trimmed: a blank
// before or after a known name makes it Unknown. An alias has to be listed, so "py3" is not taken
// for Python.
TEST(LangFromName, NamesAndAliases) {
  const struct {
    const char* name;
    AstLang want;
  } cases[] = {
      {"TypeScript", AstLang::TypeScript}, {"TS", AstLang::TypeScript}, {"Ts", AstLang::TypeScript},
      {"ts", AstLang::TypeScript},         {"C#", AstLang::CSharp},     {"c#", AstLang::CSharp},
      {"C++", AstLang::Cpp},               {"golang", AstLang::Go},     {"jsonc", AstLang::Json},
      {"kts", AstLang::Kotlin},            {"pm", AstLang::Perl},       {"PHP", AstLang::Php},
      {"\xE2\x84\xAAotlin", AstLang::Kotlin},  // KELVIN SIGN lower-cases to "k"
      {"ts ", AstLang::Unknown},           {" ts", AstLang::Unknown},   {"py3", AstLang::Unknown},
      {"bash", AstLang::Unknown},          {"yaml", AstLang::Unknown},  {"html", AstLang::Unknown},
      {"markdown", AstLang::Unknown},      {"scala", AstLang::Unknown}, {"", AstLang::Unknown},
      {"java\xC4\xB0", AstLang::Unknown},  // İ lower-cases to "i" plus a combining dot
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from_name(c.name), c.want) << c.name;
}

TEST(AstLang, ExtensionsAndMetaVarChar) {
  // The lists are compared in order, so the order of the extensions is part of what is checked.
  EXPECT_EQ(AstLang(AstLang::Php).extensions(), (std::vector<std::string_view>{"inc", "php"}));
  EXPECT_EQ(AstLang(AstLang::Perl).extensions(), (std::vector<std::string_view>{"pl", "pm", "t"}));
  EXPECT_TRUE(AstLang(AstLang::Unknown).extensions().empty());
  // These are the two UTF-8 bytes of µ, so the spelling of one sigil can be longer than one byte.
  EXPECT_EQ(AstLang(AstLang::Python).meta_var_char(), "\xC2\xB5");
  // Each grammar reads its spelling as the start of a name: Go's names are Unicode, Zig's and
  // Perl's ASCII only.
  EXPECT_EQ(AstLang(AstLang::Go).meta_var_char(), "\xC2\xB5");
  // Here one "$" is spelled with four ASCII characters, so code that strips or counts sigils has
  // to go by the whole spelling and not by single bytes.
  EXPECT_EQ(AstLang(AstLang::Zig).meta_var_char(), "Qmv_");
  EXPECT_EQ(AstLang(AstLang::Perl).meta_var_char(), "Qmv_");
  EXPECT_EQ(AstLang(AstLang::TypeScript).meta_var_char(), "$");
  // An unknown language still hands out a usable grammar, that of TypeScript. A grammar pointer
  // therefore does not prove that the language was recognized.
  EXPECT_EQ(AstLang(AstLang::Unknown).grammar(), AstLang(AstLang::TypeScript).grammar());
}

// What a compiled pattern's root is, in a few words: "var Single A", "leaf identifier foo",
// "branch call_expression".
std::string describe_root(AstLang lang, const sorvel_core::StructuralPattern& p) {
  const TSLanguage* g = lang.grammar();
  // The root is one of three alternatives. The two get_if calls rule out a variable and a leaf,
  // which leaves the branch for std::get; a further alternative would make that call throw.
  if (const auto* mv = std::get_if<MetaVar>(&p.root.value)) {
    // The kind's numeric value is the index, so this order has to follow MetaVar::Kind, and a new
    // kind needs its word here.
    static const char* kinds[] = {"Single", "Wildcard", "Ellipsis", "NamedEllipsis"};
    // The name is left out when it is empty, so "$_" gives "var Wildcard". "any" marks a variable
    // that also takes anonymous tokens: "$$OP" gives "var Single OP any".
    return std::string("var ") + kinds[static_cast<int>(mv->kind)] + (mv->name.empty() ? "" : " " + mv->name) +
           (mv->named_only ? "" : " any");
  }
  if (const auto* leaf = std::get_if<Leaf>(&p.root.value))
    return std::string("leaf ") + ts_language_symbol_name(g, leaf->kind) + " " + leaf->text;
  const auto& b = std::get<Branch>(p.root.value);
  // 0xFFFF is tree-sitter's symbol for an error node and belongs to no single grammar, so it is
  // named here directly.
  return std::string("branch ") + (b.kind == 0xFFFF ? "ERROR" : ts_language_symbol_name(g, b.kind));
}

// Error messages quote the pattern after its preparation, which is why the Python row shows µ
// where "$" was written. The tag that PHP patterns are read behind is not quoted: `f(1); g(2);`
// comes back as given. A final semicolon decides between a statement and the expression inside it,
// as `foo($$$ARGS);` and `strlen($A)` show for PHP. Lower-case names such as `$self` and `$this`
// are no meta-variables and stay code of the language.
TEST(CompileLangPattern, RootsAndErrors) {
  const struct {
    AstLang lang;
    const char* pattern;
    const char* want;  // the root, or the error message
  } cases[] = {
      {AstLang::TypeScript, "foo($$$ARGS)", "branch call_expression"},
      {AstLang::TypeScript, "foo", "leaf identifier foo"},
      {AstLang::TypeScript, "$A", "var Single A"},
      {AstLang::TypeScript, "$$OP", "var Single OP any"},
      {AstLang::TypeScript, "$_", "var Wildcard"},
      {AstLang::TypeScript, "$$$", "var Ellipsis"},
      {AstLang::TypeScript, "$$$ARGS", "var NamedEllipsis ARGS"},
      {AstLang::Python, "$A + $B", "branch binary_operator"},
      {AstLang::Rust, "$A", "var Single A"},
      // C reads a bare call of one argument as a macro naming a type; the pattern means the call.
      {AstLang::C, "f($$$ARGS)", "branch call_expression"},
      {AstLang::C, "f($A)", "branch call_expression"},
      {AstLang::C, "$F($$$ARGS)", "branch call_expression"},
      {AstLang::C, "f($A, $$$REST)", "branch call_expression"},
      {AstLang::Cpp, "f($$$ARGS)", "branch call_expression"},
      {AstLang::C, "int $X", "branch declaration"},
      {AstLang::TypeScript, "", "No AST root is detected. Please check the pattern source ``."},
      {AstLang::TypeScript, "  \n ", "No AST root is detected. Please check the pattern source `  \n `."},
      {AstLang::TypeScript, "a; b", "Multiple AST nodes are detected. Please check the pattern source `a; b`."},
      {AstLang::Python, "$A = 1\n$B = 2",
       "Multiple AST nodes are detected. Please check the pattern source `\xC2\xB5""A = 1\n\xC2\xB5""B = 2`."},
      // With an opening tag the text is compiled as it is: the tag and the statement are two roots.
      {AstLang::Php, "<?php foo($A);",
       "Multiple AST nodes are detected. Please check the pattern source `<?php foo(\xC2\xB5""A);`."},
      {AstLang::Php, "x(); <?= $y ?>",
       "Multiple AST nodes are detected. Please check the pattern source `x(); <?= $y ?>`."},
      {AstLang::Php, "$A + 1", "branch binary_expression"},
      {AstLang::Php, "foo($$$ARGS);", "branch expression_statement"},
      {AstLang::Php, "f(1); g(2);",
       "Multiple AST nodes are detected. Please check the pattern source `f(1); g(2);`."},
      // Each read where the language's files hold such code, with its own spelling of "$".
      {AstLang::Go, "fmt.Sprintf($$$ARGS)", "branch call_expression"},
      {AstLang::Zig, "if ($C) $S", "branch if_statement"},
      {AstLang::Zig, "testing.expectEqual($$$ARGS)", "branch call_expression"},
      {AstLang::Perl, "$self->_croak($A)", "branch method_invocation"},
      {AstLang::Cpp, "Tree::UnwrapTree($A)", "branch call_expression"},
      {AstLang::Cpp, "std::find($$$A)", "branch call_expression"},
      {AstLang::CSharp, "if ($C) { $$$B }", "branch if_statement"},
      {AstLang::Solidity, "Math.min($A, $B)", "branch call_expression"},
      {AstLang::Solidity, "require($C, $E);", "branch expression_statement"},
      {AstLang::Php, "strlen($A)", "branch function_call_expression"},
      {AstLang::Php, "$this->getFormatter()", "branch member_call_expression"},
      {AstLang::Scss, "@include $M($$$A);", "branch include_statement"},
      {AstLang::Rust, "fn (",
       "The pattern is not complete code of the language: it does not parse at `fn (` in `fn (`. Write one whole "
       "expression, statement or declaration, with $A where one node may stand and $$$ where any number may."},
  };
  for (const auto& c : cases) {
    auto got = compile_lang_pattern(c.lang, c.pattern);
    // Success and failure are both turned into one string, so a row that should fail but compiles
    // shows the root it got.
    EXPECT_EQ(got ? describe_root(c.lang, *got) : got.error().message(), c.want) << c.pattern;
  }
}

TEST(CompileLangPattern, PhpWithoutTagIsReadBehindOne) {
  auto p = compile_lang_pattern(AstLang::Php, "$A + 1");
  ASSERT_TRUE(p);
  // The root is the expression itself; neither the added tag nor a statement around it is left in
  // the pattern.
  EXPECT_EQ(describe_root(AstLang::Php, *p), "branch binary_expression");
  auto tagged = compile_lang_pattern(AstLang::Php, "<?php");
  ASSERT_TRUE(tagged);
  // A bare tag compiles, yet its root_kind tests false, so success alone does not promise a root
  // kind and readers have to check it.
  EXPECT_FALSE(tagged->root_kind);
}

TEST(CompileContextualPattern, SelectorErrors) {
  // A contextual pattern takes the grammar and the sigil directly, without going through an
  // AstLang.
  const sorvel_core::PatternLanguage ts{AstLang(AstLang::TypeScript).grammar(), "$"};
  // `+` does occur in the context, but it is not accepted as a kind to select, so the message is
  // about the kind and not about a missing node.
  auto invalid = sorvel_core::compile_contextual_pattern("a + b", "+", ts);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Kind `+` is invalid.");
  // This kind exists in the grammar but the context has no call. The selector is valid and the
  // search comes up empty, which gives a message of its own.
  auto missing = sorvel_core::compile_contextual_pattern("a + b", "call_expression", ts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Fails to create Contextual pattern: selector `call_expression` matches no node in the context `a + b`.");
}

TEST(ParseSource, IncompatibleGrammar) {
  // A null grammar comes back as an error value. The error is compared as plain text here, unlike
  // the pattern errors above, which are read through message().
  auto doc = sorvel_core::parse_source("x", nullptr);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "incompatible `Language` is assigned to a `Parser`.");
}

}  // namespace
}  // namespace qor::sorvel_lang
