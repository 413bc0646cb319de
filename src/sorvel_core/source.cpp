/*
 * Parses a text with a parser made for the call and hands text and tree to a SourceDoc, which then
 * owns both; each failure comes back as an error string.
 */
#include "sorvel_core/source.h"

#include <cstdint>
#include <memory>

namespace qor::sorvel_core {

tl::expected<SourceDoc, std::string> parse_source(std::string text, const TSLanguage* language) {
  // A null grammar counts as ABI 0, so the range check below refuses it.
  const std::uint32_t abi = language ? ts_language_abi_version(language) : 0;
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  if (abi < 13 || abi > 15 || !ts_parser_set_language(parser.get(), language))
    return tl::unexpected(std::string("incompatible `Language` is assigned to a `Parser`."));
  // tree-sitter addresses bytes with 32 bits.
  if (text.size() > UINT32_MAX) return tl::unexpected(std::string("general error when tree-sitter fails to parse."));
  TSTree* tree =
      ts_parser_parse_string_encoding(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
                                      TSInputEncodingUTF8);
  if (!tree) return tl::unexpected(std::string("general error when tree-sitter fails to parse."));
  // Nodes hold byte offsets, so moving the text does not upset the tree.
  return SourceDoc(std::move(text), tree, language);
}

}  // namespace qor::sorvel_core
