// Symbol: one extracted definition of a source file, the record every symbol-based tool reads
// (outline, zoom, edit_symbol, the semantic index, the call graph, the inspections).
// Plain values that own their texts; a file's symbols are a plain ordered list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/scope_chain.h"

namespace qor::parser {

// The numeric values and names are fixed: both are stored and transmitted.
enum class SymbolKind : std::uint8_t {
  Function = 0,
  Class,
  Method,
  Struct,
  Interface,
  Enum,
  TypeAlias,
  Variable,
  Heading,
  FileSummary,
};

// "function", "class", ..., "type_alias", "variable", "heading", "file_summary".
std::string_view symbol_kind_name(SymbolKind kind);
// The inverse; only the ten exact names are accepted.
std::optional<SymbolKind> symbol_kind_from_name(std::string_view name);

// 0-based tree-sitter points: rows from the start of the file, columns in bytes within the line.
// The end is exclusive, as tree-sitter reports a node's end point. Outputs write each number + 1.
struct SymbolRange {
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;

  friend bool operator==(const SymbolRange&, const SymbolRange&) = default;
};

struct Symbol {
  std::string name;  // the name node's text; not unique within a file
  SymbolKind kind = SymbolKind::Function;
  SymbolRange range;  // includes the leading doc comments and attributes the range rule attaches
  std::optional<std::string> signature;  // a one-line summary, usually the definition's first line
  ScopeChain scope_chain;                // enclosing containers, outermost first
  bool exported = false;                 // visible outside the file by the language's own rule
  std::optional<std::string> parent;     // the immediate container, when known

  friend bool operator==(const Symbol&, const Symbol&) = default;
};

}  // namespace qor::parser
