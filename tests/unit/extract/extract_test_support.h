// Helpers of the extraction tests: a text parsed in memory, and line ranges turned into the byte
// ranges that extract_function hands to the analysis (whole lines, 1-based, end line excluded).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "edit/primitives.h"
#include "parser/file_parser.h"
#include "parser/languages.h"

namespace qor::extract::test {

struct Parsed {
  std::string text;
  parser::Tree tree;
  parser::LangId lang;
  TSNode root() const { return tree.root(); }
};

inline Parsed parse(parser::LangId lang, std::string text) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(p.get(), parser::grammar_for_lang(lang));
  parser::Tree tree = parser::parse_text(p.get(), text);
  return Parsed{std::move(text), std::move(tree), lang};
}

// Byte offset of the start of a 1-based line (the text's end past the last line).
inline std::uint32_t line_start(std::string_view text, std::uint32_t line) {
  return static_cast<std::uint32_t>(edit::line_col_to_offset(text, line - 1, 0));
}

struct Range {
  std::uint32_t start;
  std::uint32_t end;
};

// Lines [first, after) as bytes.
inline Range lines(std::string_view text, std::uint32_t first, std::uint32_t after) {
  return {line_start(text, first), line_start(text, after)};
}

}  // namespace qor::extract::test
