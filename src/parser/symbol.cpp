/*
 * Converts symbol kinds to their fixed names and back through one table.
 */
#include "parser/symbol.h"

#include <array>

namespace qor::parser {
namespace {

// Indexed by enumerator value: Heading is 8, so "heading" sits at position 8. Both lists must keep
// the same order.
constexpr std::array<std::string_view, 10> kKindNames = {
    "function", "class", "method", "struct", "interface", "enum", "type_alias", "variable", "heading", "file_summary",
};

}  // namespace

std::string_view symbol_kind_name(SymbolKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<SymbolKind> symbol_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<SymbolKind>(i);
  }
  return std::nullopt;
}

}  // namespace qor::parser
