/*
 * Turns the matches of a Zig symbol query into symbols. A tree index built first supplies the
 * chain of named containers, which makes a function a method and gives functions and tests their
 * parent. The constant pattern also matches container declarations, so its matches are filtered by
 * their signature text and by the names collected so far. The finished list is deduplicated at the
 * end.
 */
#include "parser/extract_zig.h"

#include <algorithm>

#include "support/text.h"

namespace qor::parser {

// The capture names ending in `.def` and `.name` must agree with `kCaptureNames`. The `.body`
// captures have no slot there; they just tie a pattern to its container kind.
std::string_view zig_symbol_query() {
  return R"query(
;; functions
(function_declaration
  name: (identifier) @fn.name) @fn.def

;; container declarations bound to const names
(variable_declaration
  (identifier) @struct.name
  "="
  (struct_declaration) @struct.body) @struct.def

(variable_declaration
  (identifier) @enum.name
  "="
  (enum_declaration) @enum.body) @enum.def

(variable_declaration
  (identifier) @union.name
  "="
  (union_declaration) @union.body) @union.def

;; const declarations
(variable_declaration
  (identifier) @const.name) @const.def

;; tests
(test_declaration
  (string) @test.name) @test.def

(test_declaration
  (identifier) @test.name) @test.def
)query";
}

namespace {

// Indexes both `kCaptureNames` and the slots of a match, so the two lists must keep the same
// order.
enum Slot : std::size_t {
  kFnDef, kFnName,
  kStructDef, kStructName,
  kEnumDef, kEnumName,
  kUnionDef, kUnionName,
  kConstDef, kConstName,
  kTestDef, kTestName,
  kSlotCount,
};

constexpr std::array<std::string_view, kSlotCount> kCaptureNames = {
    "fn.def",    "fn.name",    "struct.def", "struct.name", "enum.def", "enum.name",
    "union.def", "union.name", "const.def",  "const.name",  "test.def", "test.name",
};

// An opaque counts as a scope although the query has no pattern for it: in `const H = opaque { fn
// f() void {} };` the function f becomes a method of H.
bool is_container_kind(std::string_view kind) {
  return kind == "struct_declaration" || kind == "enum_declaration" || kind == "union_declaration" ||
         kind == "opaque_declaration";
}

// Takes `"adds"` to `adds` and leaves an unquoted test name as it is. The result points into the
// same text.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A plain `const` that binds no container type: `var`, and `pub`, `export`, `extern` or
// `threadlocal` declarations are left out.
bool is_plain_constant(std::string_view signature) {
  // `const P = struct {` contains `= struct` and is rejected here, while `const n = 4` passes on
  // to the prefix test.
  for (std::string_view container : {"= struct", "= enum", "= union", "= opaque"}) {
    if (signature.find(container) != std::string_view::npos) return false;
  }
  // The signature has no trailing white space, so trimming both ends only drops the leading one.
  return text::trim_whitespace(signature).starts_with("const ");
}

}  // namespace

TreeIndex::ScopeName zig_scopes(std::string_view text) {
  // The closure keeps a view, not a copy, so the text must outlive the index that calls it.
  return [text](TSNode node, TSNode declaration) -> std::optional<std::string> {
    if (!is_container_kind(ts_node_type(node)) || !node_has_kind(declaration, "variable_declaration")) {
      return std::nullopt;
    }
    std::uint32_t count = ts_node_child_count(declaration);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(declaration, i);
      // The declared name comes before the `=`, so the first identifier child is the one wanted.
      if (node_has_kind(child, "identifier")) return to_symbol_text(node_text(child, text));
    }
    return std::nullopt;
  };
}

std::vector<Symbol> extract_zig_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> symbols;
  const TreeIndex tree(root, zig_scopes(text));
  auto make = [&](std::string name, TSNode definition, SymbolKind kind) {
    Symbol symbol;
    symbol.name = std::move(name);
    symbol.kind = kind;
    symbol.range = symbol_range(definition, text, LangId::Zig, tree);
    symbol.signature = node_signature(definition, text);
    return symbol;
  };
  // Functions and tests: a function inside a named container is a method; a test stays a function.
  auto push_scoped = [&](std::string name, TSNode definition, bool may_be_method) {
    Symbol symbol = make(std::move(name), definition, SymbolKind::Function);
    symbol.scope_chain = tree.scope_chain(definition);
    if (!symbol.scope_chain.empty()) {
      // The last link is the nearest container: with `fn f` inside B inside A, the parent is B and
      // the chain still holds both.
      symbol.parent = symbol.scope_chain.back();
      if (may_be_method) symbol.kind = SymbolKind::Method;
    }
    symbols.push_back(std::move(symbol));
  };

  // Each pattern has capture names of its own, so one match can satisfy just one of these
  // branches.
  for_each_match(query, root, kCaptureNames, [&](const CaptureSlots<kSlotCount>& slots) {
    auto name_of = [&](Slot slot) { return to_symbol_text(node_text(slots[slot], text)); };
    if (slots.has(kFnDef) && slots.has(kFnName)) {
      push_scoped(name_of(kFnName), slots[kFnDef], true);
    } else if (slots.has(kStructDef) && slots.has(kStructName)) {
      symbols.push_back(make(name_of(kStructName), slots[kStructDef], SymbolKind::Struct));
    } else if (slots.has(kEnumDef) && slots.has(kEnumName)) {
      symbols.push_back(make(name_of(kEnumName), slots[kEnumDef], SymbolKind::Enum));
    } else if (slots.has(kUnionDef) && slots.has(kUnionName)) {
      symbols.push_back(make(name_of(kUnionName), slots[kUnionDef], SymbolKind::TypeAlias));
    } else if (slots.has(kConstDef) && slots.has(kConstName)) {
      std::string signature = node_signature(slots[kConstDef], text);
      // The return leaves the callback for this match; the remaining matches are still handled.
      if (!is_plain_constant(signature)) return;
      std::string name = name_of(kConstName);
      // The first symbol to take a name keeps it, whatever its kind or container: a later `const
      // x` adds nothing once an x is in the list.
      if (std::any_of(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.name == name; })) return;
      symbols.push_back(make(std::move(name), slots[kConstDef], SymbolKind::Variable));
    } else if (slots.has(kTestDef) && slots.has(kTestName)) {
      // Passing false keeps a test inside a container a Function, though it still gets the scope
      // chain and the parent.
      push_scoped(to_symbol_text(trim_quotes(node_text(slots[kTestName], text))), slots[kTestDef], false);
    }
  });
  dedup_symbols(symbols);
  return symbols;
}

}  // namespace qor::parser
