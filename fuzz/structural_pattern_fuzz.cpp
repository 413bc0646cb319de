// The structural pattern compiler: the first input byte names the language, the rest is a pattern
// as ast_search and ast_replace receive it. Any pattern compiles or is refused with a message (and
// the advice for it); a pattern that parses without error and names each meta-variable once,
// searched for in its own text, finds at least one match.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "sorvel_core/meta_var.h"
#include "sorvel_core/source.h"
#include "structural/search.h"
#include "structural/source.h"
#include "support/text.h"

namespace {

namespace sorvel_lang = qor::sorvel_lang;
namespace structural = qor::structural;
using qor::fuzz::require;

constexpr std::uint8_t kLanguages = sorvel_lang::AstLang::Unknown;

// The text the compiler parsed for `pattern`: with "µ" for the meta-variables of the languages
// whose grammars take "$" for code.
std::string parsed_text(sorvel_lang::AstLang lang, std::string_view pattern) {
  return lang.meta_var_char() == "$" ? std::string(pattern) : qor::sorvel_core::preprocess_pattern(pattern);
}

// Whether the text parses cleanly; a pattern with errors or missing tokens need not find itself.
bool parses_cleanly(const std::string& text, sorvel_lang::AstLang lang) {
  auto doc = qor::sorvel_core::parse_source(text, lang.grammar());
  return doc && !ts_node_has_error(doc->root());
}

// Whether a meta-variable name comes twice: its second place must then hold the same code as the
// first, which the pattern's own text need not.
bool names_repeat(std::string_view text, std::string_view meta_char) {
  std::set<std::string_view> names;
  for (std::size_t at = text.find(meta_char); at != std::string_view::npos; at = text.find(meta_char, at)) {
    while (text.substr(at, meta_char.size()) == meta_char) at += meta_char.size();
    std::size_t end = at;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '_')) {
      ++end;
    }
    const std::string_view name = text.substr(at, end - at);
    if (!name.empty() && name.front() != '_' && !names.insert(name).second) return true;
    at = end;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::MemFile file;
  if (size == 0) return 0;
  const sorvel_lang::AstLang lang(static_cast<sorvel_lang::AstLang::Value>(data[0] % kLanguages));
  const std::string_view pattern = qor::fuzz::as_text(data + 1, size - 1);
  // Patterns arrive in JSON requests, so they are always UTF-8.
  if (!qor::text::is_valid_utf8(pattern)) return 0;

  auto rewrite = structural::compile_rewrite_pattern(lang, pattern);
  auto search = structural::compile_search_pattern(lang, pattern);
  require(search.has_value() == rewrite.has_value(), "search and rewrite take the same patterns");
  if (!search) {
    require(!search.error().message().empty() && !rewrite.error().message().empty(), "a refusal says why");
    return 0;
  }
  // PHP's patterns are compiled with a second grammar when the first refuses them.
  if (lang == sorvel_lang::AstLang::Php) return 0;
  const std::string text = parsed_text(lang, pattern);
  if (names_repeat(text, lang.meta_var_char()) || !parses_cleanly(text, lang)) return 0;
  const auto found = structural::search_file(file.write(text).string(), *search, lang, 0, 1 << 20);
  require(found.searched, "the pattern's own text is searched");
  require(!found.matches.empty(), "a pattern finds itself in its own text");
  return 0;
}
