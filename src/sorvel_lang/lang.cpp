#include "sorvel_lang/lang.h"

#include <optional>
#include <string>
#include <string_view>

#include "parser/grammars.h"
#include "parser/languages.h"
#include "sorvel_core/meta_var.h"
#include "support/text.h"

namespace qor::sorvel_lang {
namespace {

using sorvel_core::kMicro;

struct Row {
  std::vector<std::string_view> names;
  const TSLanguage* (*grammar)();
  std::vector<std::string_view> extensions;
  bool micro;
};

const TSLanguage* php_grammar() { return parser::grammar_for_lang(parser::LangId::Php); }

template <parser::LangId L>
const TSLanguage* grammar_of() {
  return parser::grammar_for_lang(L);
}

const std::vector<Row>& table() {
  using parser::LangId;
  static const std::vector<Row> rows = {
      {{"typescript", "ts"}, grammar_of<LangId::TypeScript>, {"ts", "mts", "cts"}, false},
      {{"tsx"}, grammar_of<LangId::Tsx>, {"tsx"}, false},
      {{"javascript", "js"}, grammar_of<LangId::JavaScript>, {"js", "mjs", "cjs", "jsx"}, false},
      {{"python", "py"}, grammar_of<LangId::Python>, {"py", "pyi"}, true},
      {{"rust", "rs"}, grammar_of<LangId::Rust>, {"rs"}, true},
      {{"go", "golang"}, grammar_of<LangId::Go>, {"go"}, false},
      {{"c"}, grammar_of<LangId::C>, {"c", "h"}, true},
      {{"cpp", "c++", "cplusplus"}, grammar_of<LangId::Cpp>, {"cc", "cpp", "cxx", "hpp", "hh"}, true},
      {{"zig"}, grammar_of<LangId::Zig>, {"zig"}, true},
      {{"csharp", "cs", "c#"}, grammar_of<LangId::CSharp>, {"cs"}, true},
      {{"solidity", "sol"}, grammar_of<LangId::Solidity>, {"sol"}, false},
      {{"scss"}, grammar_of<LangId::Scss>, {"scss"}, false},
      {{"vue"}, grammar_of<LangId::Vue>, {"vue"}, false},
      {{"json", "jsonc"}, grammar_of<LangId::Json>, {"json", "jsonc"}, false},
      {{"java"}, grammar_of<LangId::Java>, {"java"}, true},
      {{"ruby", "rb"}, grammar_of<LangId::Ruby>, {"rb"}, true},
      {{"kotlin", "kt", "kts"}, grammar_of<LangId::Kotlin>, {"kt", "kts"}, true},
      {{"swift"}, grammar_of<LangId::Swift>, {"swift"}, true},
      {{"php"}, php_grammar, {"inc", "php"}, true},
      {{"lua"}, grammar_of<LangId::Lua>, {"lua"}, true},
      {{"perl", "pl", "pm"}, grammar_of<LangId::Perl>, {"pl", "pm", "t"}, true},
      {{}, grammar_of<LangId::TypeScript>, {}, false},  // Unknown
  };
  return rows;
}

const Row& row_of(AstLang lang) { return table()[lang.value()]; }

// Full Unicode lower-casing as far as it can yield one of the (ASCII) accepted names: ASCII capitals
// fold, and the one other code point whose lower case is ASCII, U+212A KELVIN SIGN, becomes "k".
// Any other non-ASCII character lower-cases to non-ASCII text, which no name matches: nothing.
std::optional<std::string> lower_for_lookup(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += text::ascii_lower(static_cast<char>(c));
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

sorvel_core::PatternLanguage pattern_language(const TSLanguage* grammar, bool micro) {
  return {grammar, micro ? kMicro : std::string_view("$")};
}

// PHP without an opening tag: the bare-code grammar checks the pattern and names the kind of its
// single node; the pattern is then taken by that kind out of the same text behind "<?php\n",
// parsed as a PHP file, so it matches the nodes of real PHP files.
tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_php(std::string_view text) {
  using namespace sorvel_core;
  const std::string prepared = preprocess_pattern(text);
  if (text.find("<?php") != std::string_view::npos || text.find("<?=") != std::string_view::npos)
    return compile_pattern(prepared, pattern_language(php_grammar(), true));
  const PatternLanguage bare = pattern_language(tree_sitter_php_only(), true);
  if (auto check = compile_pattern(prepared, bare); !check) return tl::unexpected(check.error());
  auto doc = parse_source(prepared, bare.grammar);
  if (!doc) return tl::unexpected(PatternError{PatternError::Kind::ParseFailed, doc.error(), {}});
  TSNode node = doc->root();
  while (ts_node_child_count(node) == 1) node = ts_node_child(node, 0);
  const std::string selector = ts_node_type(node);
  return compile_contextual_pattern(preprocess_pattern("<?php\n" + std::string(text)), selector,
                                    pattern_language(php_grammar(), true));
}

// A pattern's text followed by ";" that reads, with no error, as one expression statement: its
// expression compiled as the pattern. Nothing otherwise.
std::optional<sorvel_core::StructuralPattern> compile_as_expression(const std::string& prepared,
                                                                    const sorvel_core::PatternLanguage& language) {
  using namespace sorvel_core;
  const std::string statement = prepared + ";";
  auto doc = parse_source(statement, language.grammar);
  if (!doc) return std::nullopt;
  const TSNode root = doc->root();
  if (ts_node_has_error(root) || ts_node_named_child_count(root) != 1) return std::nullopt;
  const TSNode stmt = ts_node_named_child(root, 0);
  if (std::string_view(ts_node_type(stmt)) != "expression_statement" || ts_node_named_child_count(stmt) != 1) {
    return std::nullopt;
  }
  auto compiled = compile_contextual_pattern(statement, ts_node_type(ts_node_named_child(stmt, 0)), language);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

bool is_macro_type(const sorvel_core::StructuralPattern& pattern, const TSLanguage* grammar) {
  const auto* branch = std::get_if<sorvel_core::Branch>(&pattern.root.value);
  return branch && branch->kind != sorvel_core::kErrorKind &&
         std::string_view(ts_language_symbol_name(grammar, branch->kind)) == "macro_type_specifier";
}

}  // namespace

const TSLanguage* AstLang::grammar() const { return row_of(*this).grammar(); }
const std::vector<std::string_view>& AstLang::extensions() const { return row_of(*this).extensions; }
std::string_view AstLang::meta_var_char() const { return row_of(*this).micro ? kMicro : std::string_view("$"); }

AstLang lang_from_name(std::string_view name) {
  const auto lower = lower_for_lookup(name);
  if (!lower) return AstLang::Unknown;
  const auto& rows = table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (auto n : rows[i].names) {
      if (n == *lower) return static_cast<AstLang::Value>(i);
    }
  }
  return AstLang::Unknown;
}

tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_lang_pattern(AstLang lang,
                                                                                              std::string_view text) {
  if (lang == AstLang::Php) return compile_php(text);
  const bool micro = row_of(lang).micro;
  const std::string prepared = micro ? sorvel_core::preprocess_pattern(text) : std::string(text);
  const sorvel_core::PatternLanguage language = pattern_language(lang.grammar(), micro);
  auto compiled = sorvel_core::compile_pattern(prepared, language);
  // At the top of a C file "f($$$ARGS)" or "f($A)" reads as a macro naming a type, which no call
  // matches; as a statement it is the call the pattern means.
  if (compiled && (lang == AstLang::C || lang == AstLang::Cpp) && is_macro_type(*compiled, language.grammar)) {
    if (auto call = compile_as_expression(prepared, language)) return std::move(*call);
  }
  return compiled;
}

}  // namespace qor::sorvel_lang
