/*
 * Prepares the inputs of structural search and rewriting: a language from its name, a compiled
 * pattern, and a parsed document from a file. Bad names and patterns come back as refusals with a
 * message for the requester, while an unusable file is just an empty result that callers skip.
 */
#include "structural/source.h"

#include <fmt/format.h>

#include "sorvel_hints/hints.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::structural {

tl::expected<sorvel_lang::AstLang, error::QorError> language_named(std::string_view command, std::string_view name) {
  // An unrecognised name comes back as Unknown rather than as an error, so it has to be turned
  // into a refusal here.
  const sorvel_lang::AstLang lang = sorvel_lang::lang_from_name(name);
  if (lang != sorvel_lang::AstLang::Unknown) return lang;
  return tl::unexpected(error::Refusal{
      "invalid_request",
      fmt::format("{}: unsupported language '{}'. Supported: typescript, tsx, javascript, python, rust, go, c, cpp, "
                  "zig, csharp, solidity, vue",
                  command, name)});
}

// Null means the language name is unknown, so callers must test the pointer before using the list.
const std::vector<std::string_view>* language_extensions(std::string_view language) {
  const sorvel_lang::AstLang lang = sorvel_lang::lang_from_name(language);
  return lang == sorvel_lang::AstLang::Unknown ? nullptr : &lang.extensions();
}

tl::expected<sorvel_core::StructuralPattern, error::QorError> compile_search_pattern(sorvel_lang::AstLang lang,
                                                                                    std::string_view pattern) {
  auto compiled = sorvel_lang::compile_lang_pattern(lang, pattern);
  if (compiled) return std::move(*compiled);
  std::string message = "invalid AST pattern: " + compiled.error().message();
  auto hint = sorvel_hints::regex_syntax_hint(pattern);
  // The regex hint comes first; the language hint is sought only when there is none, so at most
  // one is appended.
  if (!hint) hint = sorvel_hints::language_pattern_hint(pattern, lang);
  if (hint) message += "\n\n" + *hint;
  return tl::unexpected(error::Refusal{"invalid_pattern", std::move(message)});
}

tl::expected<sorvel_core::StructuralPattern, error::QorError> compile_rewrite_pattern(sorvel_lang::AstLang lang,
                                                                                     std::string_view pattern) {
  auto compiled = sorvel_lang::compile_lang_pattern(lang, pattern);
  if (compiled) return std::move(*compiled);
  std::string message = fmt::format("ast_replace: invalid pattern '{}': {}. Patterns must be complete AST nodes.",
                                    pattern, compiled.error().message());
  if (auto hint = sorvel_hints::pattern_hint(pattern, lang)) message += "\n\n" + *hint;
  return tl::unexpected(error::Refusal{"invalid_pattern", std::move(message)});
}

std::optional<sorvel_core::SourceDoc> read_source(const std::string& path, sorvel_lang::AstLang lang) {
  auto text = fs_atomic::read_file(path);
  // The check comes before parsing, so the document's text is always valid UTF-8 for those who
  // read matches from it.
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  // The text moves into the parser call and must not be used afterwards.
  auto doc = sorvel_core::parse_source(std::move(*text), lang.grammar());
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace qor::structural
