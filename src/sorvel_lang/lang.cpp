#include "sorvel_lang/lang.h"

#include <optional>
#include <string>
#include <string_view>

#include "parser/grammars.h"
#include "parser/languages.h"
#include "parser/tree_walk.h"
#include "sorvel_core/meta_var.h"
#include "support/text.h"

namespace qor::sorvel_lang {
namespace {

using sorvel_core::kMicro;

// A wrapper that puts a pattern where the grammar reads it as meant: code before and after it.
struct Wrap {
  std::string_view before, after;
};

// Spellings of a meta-variable's "$" that the grammars read as the start of an identifier: "$"
// itself, "µ" for grammars with Unicode identifiers, and an ASCII prefix for grammars whose
// identifiers are ASCII letters, digits and "_" only.
constexpr std::string_view kDollar = "$";
constexpr std::string_view kAsciiSpelling = "Qmv_";

constexpr Wrap kBare{"", ""};

struct Row {
  std::vector<std::string_view> names;
  const TSLanguage* (*grammar)();
  std::vector<std::string_view> extensions;
  std::string_view meta_var;
  // Tried in order; the first under which the pattern parses without an error is how it is read.
  std::vector<Wrap> wraps;
  // A name alone is no statement in the grammar: a meta-variable that ends a block gets a ";".
  bool terminate_block_vars = false;
};

template <parser::LangId L>
const TSLanguage* grammar_of() {
  return parser::grammar_for_lang(L);
}

const TSLanguage* php_grammar() { return grammar_of<parser::LangId::Php>(); }

// Where statements and expressions stand in languages whose files hold only declarations at the
// top, and where members stand. A wrapper ending in ";" also reads an expression or statement the
// agent wrote without its terminator.
const std::vector<Row>& table() {
  using parser::LangId;
  static const std::vector<Row> rows = {
      {{"typescript", "ts"}, grammar_of<LangId::TypeScript>, {"ts", "mts", "cts"}, kDollar,
       {kBare, {"class C {\n", "\n}"}}},
      {{"tsx"}, grammar_of<LangId::Tsx>, {"tsx"}, kDollar, {kBare, {"class C {\n", "\n}"}}},
      {{"javascript", "js"}, grammar_of<LangId::JavaScript>, {"js", "mjs", "cjs", "jsx"}, kDollar,
       {kBare, {"class C {\n", "\n}"}}},
      {{"python", "py"}, grammar_of<LangId::Python>, {"py", "pyi"}, kMicro, {kBare}},
      {{"rust", "rs"}, grammar_of<LangId::Rust>, {"rs"}, kMicro,
       {kBare, {"fn f() {\n", "\n}"}, {"fn f() {\n", ";\n}"}, {"impl C {\n", "\n}"}, {"match x {\n", "\n}"}}},
      {{"go", "golang"}, grammar_of<LangId::Go>, {"go"}, kMicro,
       {kBare, {"func f() {\n", "\n}"}, {"switch {\n", "\n}"}}},
      // A call at the top of a C file reads as a macro naming a type, or as a declaration: inside a
      // function body first.
      {{"c"}, grammar_of<LangId::C>, {"c", "h"}, kMicro,
       {{"void f(void) {\n", "\n}"}, {"void f(void) {\n", ";\n}"}, kBare}},
      {{"cpp", "c++", "cplusplus"}, grammar_of<LangId::Cpp>, {"cc", "cpp", "cxx", "hpp", "hh"}, kMicro,
       {{"void f() {\n", "\n}"}, {"void f() {\n", ";\n}"}, kBare, {"class C {\n", "\n};"}}},
      // At the top of a Zig file `if (c) s` reads as a container field.
      {{"zig"}, grammar_of<LangId::Zig>, {"zig"}, kAsciiSpelling,
       {{"fn f() void {\n", "\n}"}, {"fn f() void {\n", ";\n}"}, kBare}},
      {{"csharp", "cs", "c#"}, grammar_of<LangId::CSharp>, {"cs"}, kMicro,
       {kBare, {"class C {\n", "\n}"}, {"class C { void f() {\n", "\n} }"}, {"class C { void f() {\n", ";\n} }"}},
       true},
      {{"solidity", "sol"}, grammar_of<LangId::Solidity>, {"sol"}, kDollar,
       {kBare, {"contract C {\n", "\n}"}, {"contract C { function f() public {\n", "\n} }"},
        {"contract C { function f() public {\n", ";\n} }"}}},
      {{"scss"}, grammar_of<LangId::Scss>, {"scss"}, kAsciiSpelling, {kBare, {"a {\n", "\n}"}, {"a {\n", ";\n}"}}},
      {{"vue"}, grammar_of<LangId::Vue>, {"vue"}, kDollar, {kBare}},
      {{"json", "jsonc"}, grammar_of<LangId::Json>, {"json", "jsonc"}, kDollar, {kBare, {"{", "}"}}},
      {{"java"}, grammar_of<LangId::Java>, {"java"}, kMicro,
       {kBare, {"class C {\n", "\n}"}, {"class C { void f() {\n", "\n} }"}, {"class C { void f() {\n", ";\n} }"}}},
      {{"ruby", "rb"}, grammar_of<LangId::Ruby>, {"rb"}, kMicro, {kBare}},
      {{"kotlin", "kt", "kts"}, grammar_of<LangId::Kotlin>, {"kt", "kts"}, kMicro,
       {kBare, {"class C {\n", "\n}"}, {"fun f() {\n", "\n}"}}},
      {{"swift"}, grammar_of<LangId::Swift>, {"swift"}, kMicro, {kBare, {"class C {\n", "\n}"}}},
      {{"php"}, php_grammar, {"inc", "php"}, kMicro,
       {{"<?php\n", "\n"}, {"<?php\n", ";\n"}, {"<?php\nclass C {\n", "\n}"}}},
      {{"lua"}, grammar_of<LangId::Lua>, {"lua"}, kMicro, {kBare, {"local x = ", "\n"}}},
      {{"perl", "pl", "pm"}, grammar_of<LangId::Perl>, {"pl", "pm", "t"}, kAsciiSpelling, {kBare}},
      {{}, grammar_of<LangId::TypeScript>, {}, kDollar, {kBare}},  // Unknown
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

// The pattern as the agent wrote it, in an error message: the language's spelling of "$" put back.
std::string as_written(std::string_view prepared, std::string_view spelling) {
  std::string out(prepared);
  if (spelling == kDollar) return out;
  for (std::size_t at = out.find(spelling); at != std::string::npos; at = out.find(spelling, at + 1))
    out.replace(at, spelling.size(), kDollar);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How well a grammar read a text. An error node that holds nothing but one meta-variable (a "$$$B"
// where the grammar wants a whole statement) reads as that meta-variable: it is no error.
enum class Reading { Clean, Missing, Broken };

// A missing token the grammar hides is no child of any node: the root's error flag alone tells.
Reading reading_of(const sorvel_core::SourceDoc& doc, std::string_view spelling) {
  if (!ts_node_has_error(doc.root())) return Reading::Clean;
  Reading worst = Reading::Missing;
  parser::walk_tree(doc.root(), {}, [&](TSNode n, const parser::WalkPlace&) {
    if (!ts_node_is_error(n)) return parser::Walk::Descend;
    if (sorvel_core::parse_meta_var(sorvel_core::DocNode{n, &doc}.text(), spelling)) return parser::Walk::SkipChildren;
    worst = Reading::Broken;
    return parser::Walk::Stop;
  });
  return worst;
}

// The prepared pattern read under each of the wrappers in turn: the first under which the text
// parses cleanly gives the pattern, else the first under which the parser only had to insert a
// missing token. A text that parses under none cannot be read as any code of the language, and
// matching with its error nodes would only find nothing: the plain form's error when it has one
// (two statements, nothing at all), else Unreadable, quoting where the text alone stops parsing.
// `plain_grammar`, when given, is the one whose plain form names the error (PHP's bare-code grammar).
tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_wrapped(
    std::string_view prepared, const TSLanguage* grammar, std::string_view spelling, const std::vector<Wrap>& wraps,
    const TSLanguage* plain_grammar = nullptr) {
  using namespace sorvel_core;
  const PatternLanguage language{grammar, spelling};
  std::size_t lead = 0, tail = prepared.size();
  while (lead < tail && blank(prepared[lead])) ++lead;
  while (tail > lead && blank(prepared[tail - 1])) --tail;
  if (lead == tail) return compile_pattern(prepared, language);
  for (const Reading wanted : {Reading::Clean, Reading::Missing}) {
    for (const Wrap& wrap : wraps) {
      std::string text;
      text.append(wrap.before).append(prepared).append(wrap.after);
      auto doc = parse_source(std::move(text), grammar);
      if (!doc) return tl::unexpected(PatternError{PatternError::Kind::ParseFailed, doc.error(), {}});
      if (reading_of(*doc, spelling) != wanted) continue;
      if (wrap.before.empty() && wrap.after.empty()) return compile_pattern(prepared, language);
      const auto at = static_cast<std::uint32_t>(wrap.before.size());
      const auto added = static_cast<std::uint32_t>(wrap.after.substr(0, 1) == ";" ? 1 : 0);
      auto compiled = compile_pattern_at(*doc, at + static_cast<std::uint32_t>(lead),
                                         at + static_cast<std::uint32_t>(tail),
                                         at + static_cast<std::uint32_t>(prepared.size()) + added, spelling);
      if (compiled) return std::move(*compiled);
    }
  }
  const PatternLanguage plain_language{plain_grammar ? plain_grammar : grammar, spelling};
  if (auto plain = compile_pattern(prepared, plain_language); !plain) return tl::unexpected(std::move(plain.error()));
  auto doc = parse_source(std::string(prepared), plain_language.grammar);
  if (!doc) return tl::unexpected(PatternError{PatternError::Kind::ParseFailed, doc.error(), {}});
  return tl::unexpected(PatternError{PatternError::Kind::Unreadable, as_written(prepared, spelling),
                                     as_written(first_parse_error(*doc), spelling)});
}

// PHP files open with a tag, and so does a pattern read as PHP code: it is read behind one, in the
// grammar of PHP files, so that it matches their nodes. One that holds a tag itself is compiled as
// it is.
tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_php(std::string_view text,
                                                                                 const Row& row) {
  using namespace sorvel_core;
  const std::string prepared = preprocess_pattern(text, kMicro);
  if (text.find("<?php") != std::string_view::npos || text.find("<?=") != std::string_view::npos)
    return compile_pattern(prepared, {php_grammar(), kMicro});
  return compile_wrapped(prepared, php_grammar(), kMicro, row.wraps, tree_sitter_php_only());
}

}  // namespace

const TSLanguage* AstLang::grammar() const { return row_of(*this).grammar(); }
const std::vector<std::string_view>& AstLang::extensions() const { return row_of(*this).extensions; }
std::string_view AstLang::meta_var_char() const { return row_of(*this).meta_var; }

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

// "{ $$$B }" as "{ $$$B; }": the ";" after a meta-variable the grammar cannot read as a statement
// stays out of the pattern (sorvel_core::to_pattern_element).
std::string terminate_block_vars(std::string_view prepared, std::string_view spelling) {
  std::string out;
  std::size_t i = 0;
  while (i < prepared.size()) {
    if (prepared.substr(i, spelling.size()) != spelling) {
      out += prepared[i++];
      continue;
    }
    std::size_t end = i;
    while (prepared.substr(end, spelling.size()) == spelling) end += spelling.size();
    while (end < prepared.size() && ((prepared[end] >= 'A' && prepared[end] <= 'Z') ||
                                     (prepared[end] >= '0' && prepared[end] <= '9') || prepared[end] == '_'))
      ++end;
    out.append(prepared.substr(i, end - i));
    std::size_t next = end;
    while (next < prepared.size() && blank(prepared[next])) ++next;
    if (next < prepared.size() && prepared[next] == '}') out += ';';
    i = end;
  }
  return out;
}

tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_lang_pattern(AstLang lang,
                                                                                              std::string_view text) {
  const Row& row = row_of(lang);
  if (lang == AstLang::Php) return compile_php(text, row);
  const std::string prepared =
      row.meta_var == kDollar ? std::string(text) : sorvel_core::preprocess_pattern(text, row.meta_var);
  // Only a text the grammar cannot read as it stands gets the terminators: "{ $$$ITEMS }" may be an
  // initializer.
  if (row.terminate_block_vars) {
    auto doc = sorvel_core::parse_source(prepared, lang.grammar());
    const std::string terminated = terminate_block_vars(prepared, row.meta_var);
    if (doc && reading_of(*doc, row.meta_var) == Reading::Broken && terminated != prepared) {
      if (auto compiled = compile_wrapped(terminated, lang.grammar(), row.meta_var, row.wraps)) return compiled;
    }
  }
  return compile_wrapped(prepared, lang.grammar(), row.meta_var, row.wraps);
}

}  // namespace qor::sorvel_lang
