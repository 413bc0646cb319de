/*
 * Extracts Python functions and classes in two passes over the same query. The first pass records
 * the rows on which decorated definitions start, and the second builds the symbols, looking up
 * decorators only for definitions on those rows. Scope chains come from a tree index that counts
 * named classes alone, and whether a chain is empty decides between function and method.
 */
#include "parser/extract_python.h"

#include <algorithm>
#include <unordered_set>

namespace qor::parser {

// A decorated function matches twice: once as a plain function_definition, which makes the symbol,
// and once through its wrapper, which only the decorator pass uses.
std::string_view python_symbol_query() {
  return R"query(
;; function definitions (top-level and nested)
(function_definition
  name: (identifier) @fn.name) @fn.def

;; class definitions
(class_definition
  name: (identifier) @class.name) @class.def

;; decorated definitions (wraps function_definition or class_definition)
(decorated_definition
  (decorator) @dec.decorator) @dec.def
)query";
}

namespace {

// Each value is the index of its capture name in kCaptureNames, so reorder both together.
enum Slot : std::size_t { kFnDef, kFnName, kClassDef, kClassName, kDecDef, kDecDecorator, kSlotCount };

constexpr std::array<std::string_view, kSlotCount> kCaptureNames = {
    "fn.def", "fn.name", "class.def", "class.name", "dec.def", "dec.decorator",
};

bool is_definition_kind(std::string_view kind) { return kind == "function_definition" || kind == "class_definition"; }

// Start rows of the definitions a decorated_definition wraps: only these look for decorators.
std::unordered_set<std::uint32_t> decorated_lines(TSNode root, const CompiledQuery& query) {
  std::unordered_set<std::uint32_t> lines;
  for_each_match(query, root, kCaptureNames, [&](const CaptureSlots<kSlotCount>& slots) {
    if (!slots.has(kDecDef) || !slots.has(kDecDecorator)) return;
    TSNode wrapper = slots[kDecDef];
    std::uint32_t count = ts_node_child_count(wrapper);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(wrapper, i);
      // The row stored is that of the inner definition, not of the wrapper, because the later
      // lookup starts from the definition. With `@a` on row 4 and `def f` on row 5, it is 5.
      // Several decorators give several matches, which the set folds into one entry.
      if (is_definition_kind(ts_node_type(child))) lines.insert(ts_node_start_point(child).row);
    }
  });
  return lines;
}

// Every decorator of the nearest decorated_definition above the definition, in source order, one
// per line, then the definition's own first line.
std::string decorated_signature(TSNode definition, std::string_view text, const TreeIndex& tree) {
  TSNode wrapper = tree.parent(definition);
  // If the climb reaches the root without finding a wrapper, the result is simply the definition's
  // own signature.
  while (!ts_node_is_null(wrapper) && !node_has_kind(wrapper, "decorated_definition")) {
    wrapper = tree.parent(wrapper);
  }
  std::string signature;
  if (!ts_node_is_null(wrapper)) {
    std::uint32_t count = ts_node_child_count(wrapper);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(wrapper, i);
      if (!node_has_kind(child, "decorator")) continue;
      // `@a` and `@b(1)` above `def f():` give three lines in that order, with the definition
      // last.
      signature += to_symbol_text(node_text(child, text));
      signature += '\n';
    }
  }
  signature += node_signature(definition, text);
  return signature;
}

}  // namespace

TreeIndex::ScopeName python_scopes(std::string_view text) {
  // The returned function keeps a view of the text, so the text must outlive every tree index
  // built with it.
  return [text](TSNode node, TSNode) -> std::optional<std::string> {
    if (!node_has_kind(node, "class_definition")) return std::nullopt;
    TSNode name = ts_node_child_by_field_name(node, "name", 4);
    // A class without a name node adds no scope instead of an empty one.
    if (ts_node_is_null(name)) return std::nullopt;
    return to_symbol_text(node_text(name, text));
  };
}

std::vector<Symbol> extract_python_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  const std::unordered_set<std::uint32_t> decorated = decorated_lines(root, query);
  std::vector<Symbol> symbols;
  const TreeIndex tree(root, python_scopes(text));
  auto push = [&](TSNode name, TSNode definition, bool is_class) {
    Symbol symbol;
    symbol.name = to_symbol_text(node_text(name, text));
    symbol.scope_chain = tree.scope_chain(definition);
    // The class test comes first, so a class inside another class stays a Class; only functions
    // are told apart by their scope.
    symbol.kind = is_class ? SymbolKind::Class : symbol.scope_chain.empty() ? SymbolKind::Function : SymbolKind::Method;
    symbol.range = symbol_range(definition, text, LangId::Python, tree);
    // The row lookup spares undecorated definitions the climb through their ancestors.
    symbol.signature = decorated.count(ts_node_start_point(definition).row) ? decorated_signature(definition, text, tree)
                                                                            : node_signature(definition, text);
    if (!symbol.scope_chain.empty()) symbol.parent = symbol.scope_chain.back();
    symbols.push_back(std::move(symbol));
  };

  for_each_match(query, root, kCaptureNames, [&](const CaptureSlots<kSlotCount>& slots) {
    // Matches of the decorator pattern fill neither pair of slots and so add nothing in this pass.
    if (slots.has(kFnDef) && slots.has(kFnName)) push(slots[kFnName], slots[kFnDef], false);
    if (slots.has(kClassDef) && slots.has(kClassName)) push(slots[kClassName], slots[kClassDef], true);
  });
  dedup_symbols(symbols);
  return symbols;
}

}  // namespace qor::parser
