// Symbols of TypeScript, TSX and JavaScript files: functions (declared or bound to const/let
// names), anonymous default exports, classes and their methods, and in TypeScript interfaces,
// enums and type aliases; top-level const/let values without a function inside are variables.
//
// A symbol is exported when its definition lies inside an export statement, when an export clause
// or `export default name` lists its name (top-level symbols only), or when it is an anonymous
// default export. Methods are never exported.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

// One match of the symbol query, as the extraction reads it.
struct EcmaMatch {
  enum class Kind : std::uint8_t {
    Function,
    BoundFunction,  // a function value bound to a const/let/var name
    DefaultExport,  // an anonymous default export
    Class,
    Method,
    Interface,
    Enum,
    TypeAlias,
    Variable,
    ExportStatement,
  };
  Kind kind;
  TSNode name{};        // the name node; the exported value for DefaultExport; unset for ExportStatement
  TSNode definition{};  // the node the symbol's range and signature come from
  TSNode class_name{};  // Method only: the name of its class
};

// One text for TypeScript and TSX (compiled once against each grammar).
std::string_view typescript_symbol_query();
// The same without interfaces, enums and type aliases, with classes named by `identifier`.
std::string_view javascript_symbol_query();

// `index`, when given, must index the tree of `root` (without scope names): the extraction then
// reads it instead of walking the tree for one of its own.
std::vector<Symbol> extract_typescript_symbols(TSNode root, std::string_view text, const CompiledQuery& query,
                                               const TreeIndex* index = nullptr);
std::vector<Symbol> extract_javascript_symbols(TSNode root, std::string_view text, const CompiledQuery& query,
                                               const TreeIndex* index = nullptr);

// The query's matches over `root`, in the query cursor's order. `query` is the language's
// symbol query.
std::vector<EcmaMatch> ecmascript_query_matches(TSNode root, const CompiledQuery& query);

// The symbols made of `matches` (the query's over `root`, or the same found otherwise, in the same
// order). `index`, when given, must index the tree of `root` (without scope names).
std::vector<Symbol> ecmascript_symbols(TSNode root, std::string_view text, LangId lang,
                                       const std::vector<EcmaMatch>& matches, const TreeIndex* index = nullptr);

// Whether any node below `node` (not `node` itself) is a function expression, generator function
// or arrow function.
bool contains_function_value(TSNode node);

}  // namespace qor::parser
