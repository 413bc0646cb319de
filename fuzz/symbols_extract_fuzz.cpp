// Parsing and symbol extraction over arbitrary bytes, every grammar's external scanner included.
// The input's first line is a file extension ("pl", "yaml", "md", "swift", ...) that picks the
// language as a path would; the rest is the file's text.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "parser/extract.h"
#include "parser/file_parser.h"
#include "parser/languages.h"

// Compiling a language's symbol query takes seconds under the sanitizers; it happens once per
// process, so it is done before fuzzing starts and no input is blamed for it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::size_t i = 0; i < qor::parser::kLangCount; ++i) {
    (void)qor::parser::symbol_query(static_cast<qor::parser::LangId>(i));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qor::fuzz::as_text(data, size);
  std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto lang = qor::parser::detect_lang_from_path("file." + std::string(input.substr(0, newline)));
  if (!lang) return 0;
  std::string_view text = input.substr(newline + 1);

  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, qor::parser::grammar_for_lang(*lang));
  qor::parser::Tree tree(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  ts_parser_delete(parser);
  qor::fuzz::require(static_cast<bool>(tree), "every text parses to a tree");
  (void)qor::parser::extract_symbols(text, tree.get(), *lang);
  return 0;
}
