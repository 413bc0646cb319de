// The one procedure behind the query-driven extractors (C#, Bash, Solidity, SCSS, Scala, Java,
// Ruby, Kotlin, Swift, PHP, Lua, Perl): every pattern of their symbol queries captures a
// definition as "<role>.def" and its name as "<role>.name", one role per pattern, so a match
// yields at most one symbol. Each language lists its roles in rule order; a match fires the first
// role whose captures it set.
//
// Also here: the symbol record every such extractor builds, and the scope chain read from the
// enclosing containers of a definition.
//
// Pure functions over a tree, its text and a shared read-only compiled query; safe on any thread.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/languages.h"
#include "parser/symbol.h"
#include "parser/tree_index.h"

namespace qor::parser {

// One role of a language's query. Several roles may share a slot (Scala's `val` and `given`):
// they are then one rule. A nameless role fires on its definition alone.
struct QueryRole {
  std::string_view name;  // captures "<name>.def" and "<name>.name"
  std::size_t slot;       // rule order: the lowest set slot of a match fires
  bool nameless = false;
};

// What one fired rule hands to its language: the rule's slot, the definition and (for roles
// with a name) the name node.
struct RoleMatch {
  std::size_t slot;
  TSNode definition;
  std::optional<TSNode> name;
};

// Runs `query` over `root` once and calls `on_match(const RoleMatch&)` for every match that fires
// a rule, in the cursor's order. `slot_count` bounds the slots the roles use.
template <typename OnMatch>
void for_each_role_match(TSNode root, const CompiledQuery& query, std::span<const QueryRole> roles,
                         std::size_t slot_count, OnMatch&& on_match);

// The container kinds of a language. A container is named by its child in the field `name`; with
// `type_identifier_fallback` (Kotlin, whose declarations have no name field) by its first direct
// `type_identifier` child when that field is absent.
struct ContainerTable {
  std::span<const std::string_view> kinds;
  bool type_identifier_fallback = false;
};

// The scopes of a tree index (tree_index.h) for these containers: a container opens the scope of
// its name; a container without a name opens none. `text` (and the kinds) must outlive the index's
// building.
TreeIndex::ScopeName container_scopes(const ContainerTable& table, std::string_view text);

// One symbol by the common field rules: the name node's text, the range rule of `lang`, the
// signature of the definition, `scope_chain` with its last element as parent.
Symbol query_symbol(std::string name, TSNode definition, std::string_view text, LangId lang, SymbolKind kind,
                    ScopeChain scope_chain, bool exported, const TreeIndex& tree);

// Appends query_symbol(name node's text, ..., exported = true).
void push_query_symbol(std::vector<Symbol>& out, std::string_view text, LangId lang, TSNode name, TSNode definition,
                       SymbolKind kind, ScopeChain scope_chain, const TreeIndex& tree);

// `method` inside a container, `function` at the top level.
inline SymbolKind method_or_function(const ScopeChain& scope_chain) {
  return scope_chain.empty() ? SymbolKind::Function : SymbolKind::Method;
}

// A language whose every rule is "captures in, fixed kind out, scope from the containers".
struct ContainerLanguage {
  LangId lang;
  std::span<const QueryRole> roles;
  // Per slot; absent: method inside a container, function at the top level.
  std::span<const std::optional<SymbolKind>> slot_kinds;
  ContainerTable containers;
  bool exported;
};

// The symbols of such a language, de-duplicated.
std::vector<Symbol> extract_with_containers(TSNode root, std::string_view text, const CompiledQuery& query,
                                            const ContainerLanguage& language);

// --- implementation ---------------------------------------------------------------------------

namespace detail {

// The nodes one match captured per slot: definition and name. Captures of other names are ignored.
class RoleSlots {
 public:
  RoleSlots(const CompiledQuery& query, std::span<const QueryRole> roles, std::size_t slot_count);
  void load(const TSQueryMatch& match);
  // The first rule (lowest slot) whose captures are set, if any.
  std::optional<RoleMatch> fired() const;

 private:
  struct Target {
    std::size_t slot;
    bool is_name;
  };
  std::vector<std::optional<Target>> target_of_;  // capture index -> slot
  std::vector<bool> nameless_;                    // per slot
  std::vector<std::optional<TSNode>> defs_;
  std::vector<std::optional<TSNode>> names_;
};

}  // namespace detail

template <typename OnMatch>
void for_each_role_match(TSNode root, const CompiledQuery& query, std::span<const QueryRole> roles,
                         std::size_t slot_count, OnMatch&& on_match) {
  detail::RoleSlots slots(query, roles, slot_count);
  QueryRunner runner(query, root);
  TSQueryMatch match;
  while (runner.next(match)) {
    slots.load(match);
    if (auto fired = slots.fired()) on_match(*fired);
  }
}

}  // namespace qor::parser
