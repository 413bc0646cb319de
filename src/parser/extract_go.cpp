/*
 * Turns a parsed Go tree into symbols. Each query match fills capture slots, and
 * extract_go_symbols decides from the filled slots whether it has a function, a method or a type.
 * One shared step then builds the symbol: name, range, signature and export flag come from the
 * nodes, while the scope comes from the method's receiver. The slot enum, the capture name table
 * and the capture names in the query text must stay in step, since nothing else ties a slot to its
 * pattern.
 */
#include "parser/extract_go.h"

#include <locale.h>
#include <wctype.h>

#include "support/text.h"

namespace qor::parser {

// The underscore under `type:` accepts a type body of whatever node kind; type_kind sorts the
// kinds out later. Renaming a capture here means renaming its entry in kCaptureNames too.
std::string_view go_symbol_query() {
  return R"query(
;; function declarations
(function_declaration
  name: (identifier) @fn.name) @fn.def

;; method declarations (with receiver)
(method_declaration
  name: (field_identifier) @method.name) @method.def

;; type declarations (struct and interface)
(type_declaration
  (type_spec
    name: (type_identifier) @type.name
    type: (_) @type.body)) @type.def
)query";
}

namespace {

// Used as indexes into kCaptureNames, so both lists keep the same order: kMethodName is 3, and
// entry 3 is "method.name". A forgotten entry would still compile and leave an empty name at the
// end of the array.
enum Slot : std::size_t { kFnDef, kFnName, kMethodDef, kMethodName, kTypeDef, kTypeName, kTypeBody, kSlotCount };

constexpr std::array<std::string_view, kSlotCount> kCaptureNames = {
    "fn.def", "fn.name", "method.def", "method.name", "type.def", "type.name", "type.body",
};

// Whatever is neither an interface nor a struct falls through to TypeAlias, so `type ID int` is
// reported as one although Go makes it a distinct type.
SymbolKind type_kind(TSNode body) {
  std::string_view kind = ts_node_type(body);
  if (kind == "interface_type") return SymbolKind::Interface;
  if (kind == "struct_type") return SymbolKind::Struct;
  return SymbolKind::TypeAlias;
}

// Depth-first, returning at the first hit. In `(s *Stack[T])` the name Stack comes before T in the
// tree, so the type argument is not reached.
std::optional<std::string> first_type_identifier(TSNode node, std::string_view text) {
  if (node_has_kind(node, "type_identifier")) return to_symbol_text(node_text(node, text));
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto found = first_type_identifier(ts_node_child(node, i), text)) return found;
  }
  return std::nullopt;
}

// The code point a valid UTF-8 sequence of `length` bytes encodes.
char32_t decode_utf8(std::string_view s, std::size_t length) {
  // Indexed by sequence length; entry 0 only pads the table, as the caller has already turned
  // length 0 away. For the bytes C3 89 the length is 2: C3 & 1f is 3, and 3 << 6 with the low six
  // bits 9 gives C9, the letter É.
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = static_cast<unsigned char>(s[0]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

}  // namespace

std::optional<std::string> go_receiver_type(TSNode method, std::string_view text) {
  std::uint32_t count = ts_node_child_count(method);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(method, i);
    // The receiver stands before the ordinary parameters, so the search ends at the first list
    // even when it yields no type; going on could pick up a parameter's type.
    if (node_has_kind(child, "parameter_list")) return first_type_identifier(child, text);
  }
  return std::nullopt;
}

bool go_name_is_exported(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  // ASCII is settled without a locale, so `_`, digits and lower-case letters are not exported.
  if (first < 0x80) return first >= 'A' && first <= 'Z';
  std::size_t length = text::utf8_sequence_length(name, 0);
  if (length == 0) return false;
  // The C.UTF-8 locale carries the Unicode character classes; the process locale may not.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // The locale is created once and kept. If that failed, every name that starts outside ASCII
  // counts as unexported for the rest of the process.
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswupper_l(static_cast<wint_t>(decode_utf8(name, length)), utf8) != 0;
}

std::vector<Symbol> extract_go_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> symbols;
  const TreeIndex tree(root);
  auto push = [&](TSNode name, TSNode definition, SymbolKind kind, std::optional<std::string> scope) {
    Symbol symbol;
    symbol.name = to_symbol_text(node_text(name, text));
    symbol.kind = kind;
    symbol.range = symbol_range(definition, text, LangId::Go, tree);
    symbol.signature = node_signature(definition, text);
    symbol.exported = go_name_is_exported(symbol.name);
    // The scope is copied here because the next statement moves it into parent.
    if (scope) symbol.scope_chain.push_back(*scope);
    symbol.parent = std::move(scope);
    symbols.push_back(std::move(symbol));
  };

  for_each_match(query, root, kCaptureNames, [&](const CaptureSlots<kSlotCount>& slots) {
    if (slots.has(kFnDef) && slots.has(kFnName)) {
      push(slots[kFnName], slots[kFnDef], SymbolKind::Function, std::nullopt);
    } else if (slots.has(kMethodDef) && slots.has(kMethodName)) {
      // A method whose receiver yields no type identifier is still a Method, only without parent
      // and scope.
      push(slots[kMethodName], slots[kMethodDef], SymbolKind::Method, go_receiver_type(slots[kMethodDef], text));
    } else if (slots.has(kTypeDef) && slots.has(kTypeName) && slots.has(kTypeBody)) {
      push(slots[kTypeName], slots[kTypeDef], type_kind(slots[kTypeBody]), std::nullopt);
    }
  });
  dedup_symbols(symbols);
  return symbols;
}

}  // namespace qor::parser
