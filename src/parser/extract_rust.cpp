/*
 * Turns the matches of one tree-sitter query over a Rust syntax tree into a flat symbol list.
 * Query and code are tied by capture name: a match fills the slots of its pattern, and the first
 * branch whose slots are set builds the symbol. Functions, structs, enums and traits go straight
 * through make_symbol, while an impl block is walked by hand because one match yields several
 * methods sharing one scope label and parent type.
 */
#include "parser/extract_rust.h"

#include <optional>
#include <string>

namespace qor::parser {

// Capture names must equal the entries of kCaptureNames. `vis.mod` has no entry there, so its
// matches reach no branch; visibility is read from the definition's children instead.
std::string_view rust_symbol_query() {
  return R"query(
;; free functions (with optional visibility)
(function_item
  name: (identifier) @fn.name) @fn.def

;; struct items
(struct_item
  name: (type_identifier) @struct.name) @struct.def

;; enum items
(enum_item
  name: (type_identifier) @enum.name) @enum.def

;; trait items
(trait_item
  name: (type_identifier) @trait.name) @trait.def

;; impl blocks — capture the whole block to find methods
(impl_item) @impl.def

;; visibility modifiers on any item
(visibility_modifier) @vis.mod
)query";
}

namespace {

// Indexes kCaptureNames, so both lists must keep the same order; kSlotCount stays last because it
// sizes the array.
enum Slot : std::size_t {
  kFnDef, kFnName,
  kStructDef, kStructName,
  kEnumDef, kEnumName,
  kTraitDef, kTraitName,
  kImplDef,
  kSlotCount,
};

constexpr std::array<std::string_view, kSlotCount> kCaptureNames = {
    "fn.def", "fn.name", "struct.def", "struct.name", "enum.def", "enum.name", "trait.def", "trait.name", "impl.def",
};

// Leaves scope_chain and parent unset; push_impl_methods fills them in afterwards for methods.
Symbol make_symbol(TSNode name, TSNode definition, SymbolKind kind, std::string_view text, const TreeIndex& tree) {
  Symbol symbol;
  symbol.name = to_symbol_text(node_text(name, text));
  symbol.kind = kind;
  symbol.range = symbol_range(definition, text, LangId::Rust, tree);
  symbol.signature = node_signature(definition, text);
  symbol.exported = has_visibility_modifier(definition);
  return symbol;
}

// "Type" for `impl Type`, "Trait for Type" for `impl Trait for Type`; only plain and generic type
// names count, so a scoped trait path or a reference type is not part of the label.
struct ImplTarget {
  std::optional<std::string> label;
  std::optional<std::string> type;
};

// Collects names in source order, so a trait precedes its type. `impl<T> Display for Foo<T>` gives
// the label `Display for Foo<T>` and the type `Foo<T>`; `impl fmt::Display for Foo` collects just
// `Foo`, which serves as both.
ImplTarget impl_target(TSNode impl, std::string_view text) {
  std::vector<std::string_view> names;
  std::uint32_t count = ts_node_child_count(impl);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(impl, i);
    std::string_view kind = ts_node_type(child);
    if (kind == "type_identifier" || kind == "generic_type") names.push_back(node_text(child, text));
  }
  if (names.empty()) return {};
  if (names.size() == 1) return {to_symbol_text(names[0]), to_symbol_text(names[0])};
  return {to_symbol_text(std::string(names[0]) + " for " + std::string(names[1])), to_symbol_text(names.back())};
}

void push_impl_methods(TSNode impl, std::string_view text, std::vector<Symbol>& symbols, const TreeIndex& tree) {
  const ImplTarget target = impl_target(impl, text);
  std::uint32_t count = ts_node_child_count(impl);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode body = ts_node_child(impl, i);
    if (!node_has_kind(body, "declaration_list")) continue;
    std::uint32_t items = ts_node_child_count(body);
    for (std::uint32_t j = 0; j < items; ++j) {
      TSNode item = ts_node_child(body, j);
      if (!node_has_kind(item, "function_item")) continue;
      TSNode name = ts_node_child_by_field_name(item, "name", 4);
      if (ts_node_is_null(name)) continue;
      Symbol method = make_symbol(name, item, SymbolKind::Method, text, tree);
      // Methods of `impl Foo` and `impl Display for Foo` share the parent `Foo` but differ in
      // scope chain.
      if (target.label) method.scope_chain.push_back(*target.label);
      method.parent = target.type;
      symbols.push_back(std::move(method));
    }
  }
}

}  // namespace

// Looks one level deep: `pub` on a struct's field sits deeper and does not export the struct.
bool has_visibility_modifier(TSNode node) {
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (node_has_kind(ts_node_child(node, i), "visibility_modifier")) return true;
  }
  return false;
}

std::vector<Symbol> extract_rust_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> symbols;
  const TreeIndex tree(root);
  for_each_match(query, root, kCaptureNames, [&](const CaptureSlots<kSlotCount>& slots) {
    if (slots.has(kFnDef) && slots.has(kFnName)) {
      // Functions of impl blocks come from their block; those of traits and inline modules are
      // not symbols.
      if (!node_has_kind(tree.parent(slots[kFnDef]), "declaration_list")) {
        // A function nested in another function's body has a block as its parent, so it passes the
        // test and becomes an unscoped function.
        symbols.push_back(make_symbol(slots[kFnName], slots[kFnDef], SymbolKind::Function, text, tree));
      }
    } else if (slots.has(kStructDef) && slots.has(kStructName)) {
      symbols.push_back(make_symbol(slots[kStructName], slots[kStructDef], SymbolKind::Struct, text, tree));
    } else if (slots.has(kEnumDef) && slots.has(kEnumName)) {
      symbols.push_back(make_symbol(slots[kEnumName], slots[kEnumDef], SymbolKind::Enum, text, tree));
    } else if (slots.has(kTraitDef) && slots.has(kTraitName)) {
      symbols.push_back(make_symbol(slots[kTraitName], slots[kTraitDef], SymbolKind::Interface, text, tree));
    } else if (slots.has(kImplDef)) {
      push_impl_methods(slots[kImplDef], text, symbols, tree);
    }
  });
  dedup_symbols(symbols);
  return symbols;
}

}  // namespace qor::parser
