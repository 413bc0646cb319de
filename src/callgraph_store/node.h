// StoreNode: one node of the call-graph store as queries return it, and its one row reader. Every
// node query selects the same eleven columns in the same order (kStoreNodeColumns) from nodes
// joined with their files row, so one reader serves them all.
//
// The functions that take a connection run while their caller holds the store's mutex; they take
// no lock themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"
#include "parser/languages.h"

namespace qor::callgraph_store {

struct StoreNode {
  std::string id;
  std::string file_path;  // store key
  std::string scoped_name;
  std::string name;
  std::string kind;
  std::uint32_t start_line = 1;  // 1-based (the table keeps them 0-based)
  std::uint32_t end_line = 1;
  std::optional<std::string> signature;
  bool exported = false;
  bool is_callgraph_entry_point = false;
  parser::LangId lang = parser::LangId::TypeScript;

  friend bool operator==(const StoreNode&, const StoreNode&) = default;
};

// The select list of every node query, in the reader's order; nodes are `n`, their files row `f`.
inline constexpr std::string_view kStoreNodeColumns =
    "n.id, n.file_path, n.scoped_name, n.name, n.kind, n.start_line, n.end_line, n.signature, n.exported, "
    "n.is_callgraph_entry_point, f.lang";

// The language name the store writes: the lower-case form of the language's name ("typescript",
// "csharp", "cpp" ...).
std::string lang_store_name(parser::LangId lang);
// The inverse, exact and case-sensitive; anything else is none.
std::optional<parser::LangId> parse_lang_name(std::string_view name);

// The current row of a node query. Lines become 1-based (a negative stored line counts as 0, and
// the sum stops at the largest 32-bit value); any non-zero flag is true; a language the store does
// not name reads as TypeScript. A NULL in a required column or a value of the wrong type is an
// error. `first` is the column the eleven node columns start at, for a statement that selects more
// than one node per row.
tl::expected<StoreNode, CallgraphStoreError> store_node_from_row(const db::Statement& row, int first = 0);

// Runs a node query with its parameters and reads every row, in row order; the first failing row
// ends it with its error.
tl::expected<std::vector<StoreNode>, CallgraphStoreError> collect_store_nodes(db::Statement& query,
                                                                               std::span<const db::Param> params);

// The node of that id, or none.
tl::expected<std::optional<StoreNode>, CallgraphStoreError> node_by_id(db::Connection& conn, std::string_view id);

}  // namespace qor::callgraph_store
