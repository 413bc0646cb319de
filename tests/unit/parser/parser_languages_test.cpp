// Language detection by extension (exact, case-sensitive, last extension only), the narrower list
// of semantic sources, and that every language's grammar loads into the runtime.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parser/languages.h"
#include "parser/symbol.h"

namespace qor::parser {
namespace {

// An empty lang means that the path must not be recognised at all.
struct DetectCase {
  std::string path;
  std::optional<LangId> lang;
};

TEST(Languages, DetectsByExactLastExtension) {
  // Only the part after the last dot of the file name counts: "x.d.ts" goes by "ts", and
  // "archive.tar.gz" by "gz", which is unknown. A leading dot starts a name and not an extension,
  // so ".ts" has none while ".eslintrc.json" has "json". A trailing slash is ignored, and bytes
  // that are not UTF-8 give no language.
  const DetectCase cases[] = {
      {"src/app.ts", LangId::TypeScript}, {"src/app.mts", LangId::TypeScript}, {"x.d.ts", LangId::TypeScript},
      {"src/App.tsx", LangId::Tsx},       {"src/App.jsx", LangId::JavaScript}, {"a.cjs", LangId::JavaScript},
      {"lib/util.h", LangId::C},          {"lib/util.hpp", LangId::Cpp},       {"lib/util.hh", LangId::Cpp},
      {"t/basic.t", LangId::Perl},        {"config/site.inc", LangId::Php},    {"notes.mdx", LangId::Markdown},
      {"notes.markdown", LangId::Markdown}, {"tsconfig.jsonc", LangId::Json},  {"build.sc", LangId::Scala},
      {".eslintrc.json", LangId::Json},   {"src/lib.rs/", LangId::Rust},       {"./a/./b.go", LangId::Go},
      {"a.yaml", LangId::Yaml},           {"a.kts", LangId::Kotlin},           {"run.zsh", LangId::Bash},
      {"README.MD", std::nullopt},        {"Main.Java", std::nullopt},         {"main.RS", std::nullopt},
      {".ts", std::nullopt},              {".bashrc", std::nullopt},           {"foo.", std::nullopt},
      {"Makefile", std::nullopt},         {"dir/..", std::nullopt},            {"archive.tar.gz", std::nullopt},
      {"", std::nullopt},                 {"/", std::nullopt},                 {"a.markdownx", std::nullopt},
      {"bad.\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detect_lang_from_path(c.path);
    EXPECT_EQ(got.has_value(), c.lang.has_value()) << c.path;
    // Both sides must hold a value before they are dereferenced; a mismatch in presence has
    // already been reported above.
    if (got && c.lang) {
      EXPECT_EQ(lang_name(*got), lang_name(*c.lang)) << c.path;
    }
  }
}

// Neither list can stand in for the other: the detection test takes ".json" and ".kts" style
// sources by grammar, while ".json" is refused here. The match is case-sensitive here too, so
// "a.TS" fails.
TEST(Languages, SemanticSourcesAreTheirOwnList) {
  for (const char* yes : {"a.yml", "a.yaml", "a.inc", "a.h", "a.zsh", "a.tsx", "src/x.vue", "a.scss"}) {
    EXPECT_TRUE(is_semantic_source_path(std::string(yes))) << yes;
  }
  for (const char* no : {"a.md", "a.json", "a.pyi", "a.mjs", "a.java", "a.rb", "a.TS", "Makefile", "a.kt"}) {
    EXPECT_FALSE(is_semantic_source_path(std::string(no))) << no;
  }
}

TEST(Languages, EveryLanguageHasALoadableGrammar) {
  // The cast relies on the LangId values running from zero to kLangCount - 1 without gaps.
  for (std::size_t i = 0; i < kLangCount; ++i) {
    auto lang = static_cast<LangId>(i);
    const TSLanguage* grammar = grammar_for_lang(lang);
    ASSERT_NE(grammar, nullptr) << lang_name(lang);
    std::string error;
    EXPECT_TRUE(grammar_abi_supported(grammar, &error)) << lang_name(lang) << ": " << error;
    TSParser* parser = ts_parser_new();
    // This must stay an EXPECT, because an ASSERT would leave the test on failure and skip the
    // delete below, leaking the parser.
    EXPECT_TRUE(ts_parser_set_language(parser, grammar)) << lang_name(lang);
    ts_parser_delete(parser);
  }
  EXPECT_EQ(lang_name(LangId::Yaml), "Yaml");
  EXPECT_EQ(lang_name(LangId::CSharp), "CSharp");
}

TEST(SymbolKinds, NamesRoundTrip) {
  // The order has to match the enumerators of SymbolKind, since the index is cast straight to a
  // kind; a kind inserted in the middle needs its name at the same place.
  const char* names[] = {"function", "class", "method", "struct", "interface",
                         "enum", "type_alias", "variable", "heading", "file_summary"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto kind = static_cast<SymbolKind>(i);
    EXPECT_EQ(symbol_kind_name(kind), names[i]);
    EXPECT_EQ(symbol_kind_from_name(names[i]), kind);
  }
  // Lookup is exact: neither another case nor a missing underscore is accepted.
  EXPECT_EQ(symbol_kind_from_name("Function"), std::nullopt);
  EXPECT_EQ(symbol_kind_from_name("typealias"), std::nullopt);
}

}  // namespace
}  // namespace qor::parser
