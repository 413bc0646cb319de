// The default export of a JavaScript or TypeScript file: which node `export default` carries and
// the name the call graph files it under. An anonymous export gets the synthetic name
// "<default:main.ts>", built from the file name so that the store's resolution of a default
// import finds the same node. Pure functions of (node, source, path); any thread.
#pragma once

#include <tree_sitter/api.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph/symbol_info.h"
#include "parser/symbol.h"

namespace qor::callgraph {

struct DefaultExport {
  std::string name;  // the declared name, or default_export_name(path)
  TSNode node;       // the child of the export statement that carries the export
  bool synthetic = false;
  parser::SymbolKind kind = parser::SymbolKind::Function;  // Class or Function
};

// The first default export of the tree, searched depth first; none for `export default { a: 1 }`
// and other exports that carry no declaration or name.
std::optional<DefaultExport> find_default_export(TSNode root, std::string_view source,
                                                 const std::filesystem::path& path);
// The same answer from the tree's "export_statement" nodes as a walk of the whole tree met them
// in pre-order (those within parser::kMaxWalkDepth of the root), for a caller that walks it anyway.
std::optional<DefaultExport> first_default_export(const std::vector<TSNode>& export_statements, std::string_view source,
                                                  const std::filesystem::path& path);
// Whether find_default_export looks at the node.
bool is_export_statement(TSNode node);

// "<default:" + the path's file name + ">"; "<default:unknown>" when the path ends in no
// file name or the name is not UTF-8.
std::string default_export_name(const std::filesystem::path& path);

// Class when the node's kind mentions "class" (class, class_declaration, class_expression).
parser::SymbolKind declaration_kind(TSNode node);

// Adds the export's entry to a file's symbols unless its name is already there: exported, its
// signature the first line of the export without a trailing "{".
void record_signature(SymbolMap& symbols, const DefaultExport& export_, std::string_view source);

}  // namespace qor::callgraph
