// SymbolMeta: what the call graph keeps of one symbol of a file, keyed by its scoped name
// ("Parser::parse"). Plain values; a file's map is built on one thread and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "parser/symbol.h"

namespace qor::callgraph {

struct SymbolMeta {
  std::optional<std::string> signature;
  parser::SymbolRange range;  // 0-based rows and byte columns, as symbol extraction reports them
  std::uint32_t line = 1;     // range.start_line + 1
  bool exported = false;
  parser::SymbolKind kind = parser::SymbolKind::Function;

  friend bool operator==(const SymbolMeta&, const SymbolMeta&) = default;
};

// Scoped symbol name -> its entry.
using SymbolMap = std::map<std::string, SymbolMeta>;

}  // namespace qor::callgraph
