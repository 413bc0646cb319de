// The import handler of PHP files: namespace `use` declarations at any depth (inside braced
// namespace blocks too), read from their first clause, as a group use (`use A\{B, C};`, marked by
// the modifier "group"), or from their text when the tree offers neither. A class's trait `use`
// and a closure's `use (...)` are other node kinds and never imports. Every module is External.
//
// A declaration that lists several clauses (`use A\B, C\D;`) becomes one statement for its first
// clause, marked not fully recorded; `use_clauses` gives an edit every clause.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::php {

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree);
// Appends the statement of every namespace use declaration at or below `node`, in document order.
void collect_use_declarations(std::string_view source, TSNode node, std::vector<ImportStatement>& out);
// The declaration's trimmed text without its leading `use` and trailing `;`; absent when it does
// not begin with `use` or nothing remains.
std::optional<std::string> strip_use_keyword(std::string_view source, TSNode node);
// Reads `module`, `alias` and `import_kind` only; a group use is never printed.
std::string generate_import_line(const ImportSpec& spec);
ImportGroup php_group(std::string_view module_path);

// One clause of a declaration without braces, read as the first clause is.
struct UseClause {
  std::string module;
  std::optional<std::string> alias;
  std::optional<std::string> import_kind;  // the clause's own word, else the first clause's
  ByteRange range;                         // the clause node
};

// The clauses of the declaration that `statement` (a statement of this handler) was read from, in
// order; empty for a group use or a declaration the tree does not hold at that range.
std::vector<UseClause> use_clauses(std::string_view source, const parser::Tree& tree, const ImportStatement& statement);

// The statements with every declaration of several clauses replaced by one statement per clause
// (each with the declaration's text and range), so that each clause can be compared on its own.
std::vector<ImportStatement> with_every_clause(std::string_view source, const parser::Tree& tree,
                                               std::span<const ImportStatement> statements);

using PhpImportHandler = FunctionImportHandler<parse_imports, generate_import_line, php_group>;

}  // namespace qor::imports::php
