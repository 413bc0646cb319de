/*
 * Turns tree-sitter matches for C# and Solidity into symbols. In each language a query tags nodes
 * with capture prefixes, a role table maps each prefix to a slot number, and a kind table indexed
 * by that slot gives the symbol kind, so the three must change together. C# fits the shared
 * container extraction and only hands its tables over; Solidity runs its own loop because some
 * names and kinds depend on the match.
 */
#include "parser/extract_csharp_solidity.h"

#include "parser/extract_query.h"
#include "support/text.h"

namespace qor::parser {
namespace {

using K = SymbolKind;

// Namespace names are matched with the wildcard (_) since a dotted name is not a plain identifier
// node. Both namespace forms share one capture prefix and so one slot.
constexpr std::string_view kCsharpQuery = R"query(
(class_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @interface.name) @interface.def
(struct_declaration name: (identifier) @struct.name) @struct.def
(enum_declaration name: (identifier) @enum.name) @enum.def
(method_declaration name: (identifier) @method.name) @method.def
(property_declaration name: (identifier) @property.name) @property.def
(namespace_declaration name: (_) @namespace.name) @namespace.def
(file_scoped_namespace_declaration name: (_) @namespace.name) @namespace.def
)query";

// Each number is an index into kCsharpKinds: a property has slot 5, which holds K::Variable, and a
// namespace slot 6, K::TypeAlias.
constexpr QueryRole kCsharpRoles[] = {{"class", 0},  {"interface", 1}, {"struct", 2},   {"enum", 3},
                                      {"method", 4}, {"property", 5},  {"namespace", 6}};
constexpr std::optional<SymbolKind> kCsharpKinds[] = {K::Class,  K::Interface, K::Struct,   K::Enum,
                                                      K::Method, K::Variable,  K::TypeAlias};
// A record scopes its members without being a symbol itself; an enum scopes nothing.
constexpr std::string_view kCsharpContainers[] = {"class_declaration",    "struct_declaration",
                                                  "record_declaration",   "namespace_declaration",
                                                  "interface_declaration", "file_scoped_namespace_declaration"};

constexpr std::string_view kSolidityQuery = R"query(
(contract_declaration name: (identifier) @contract.name) @contract.def
(library_declaration name: (identifier) @library.name) @library.def
(interface_declaration name: (identifier) @interface.name) @interface.def
(function_definition name: (identifier) @fn.name) @fn.def
(modifier_definition name: (identifier) @modifier.name) @modifier.def
(constructor_definition) @constructor.def
(fallback_receive_definition) @fallback_receive.def
(event_definition name: (identifier) @event.name) @event.def
(error_declaration name: (identifier) @error.name) @error.def
(struct_declaration name: (identifier) @struct.name) @struct.def
(enum_declaration name: (identifier) @enum.name) @enum.def
(state_variable_declaration name: (identifier) @var.name) @var.def
)query";

// The enumerators before kSoliditySlots index the kinds array in extract_solidity_symbols, so a
// new slot needs an entry at the same position there. kSoliditySlots must stay last, as it is the
// slot count.
enum SoliditySlot : std::size_t {
  kContract, kLibrary, kInterface, kFn, kModifier, kConstructor, kFallbackReceive,
  kEvent, kError, kStruct, kEnum, kVar, kSoliditySlots,
};
// The trailing true marks the two roles whose query patterns have no name capture; the extraction
// loop makes up their names.
constexpr QueryRole kSolidityRoles[] = {
    {"contract", kContract}, {"library", kLibrary},       {"interface", kInterface},
    {"fn", kFn},             {"modifier", kModifier},     {"constructor", kConstructor, true},
    {"fallback_receive", kFallbackReceive, true},         {"event", kEvent},
    {"error", kError},       {"struct", kStruct},         {"enum", kEnum},
    {"var", kVar}};
constexpr std::string_view kSolidityContainers[] = {"library_declaration", "interface_declaration",
                                                    "contract_declaration"};

// The grammar gives both kinds one node without a name: the signature tells them apart.
std::string fallback_or_receive(std::string_view signature) {
  return text::trim_whitespace(signature).starts_with("receive") ? "receive" : "fallback";
}

}  // namespace

std::string_view csharp_symbol_query() { return kCsharpQuery; }
std::string_view solidity_symbol_query() { return kSolidityQuery; }

std::vector<Symbol> extract_csharp_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_with_containers(root, text, query,
                                 {LangId::CSharp, kCsharpRoles, kCsharpKinds, {kCsharpContainers}, false});
}

std::vector<Symbol> extract_solidity_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  // Indexed by SoliditySlot. The kFn entry keeps the later ones in position but is not read,
  // because a function's kind is worked out from its scope.
  static constexpr SymbolKind kinds[] = {K::Class,  K::Class,     K::Interface, K::Function, K::Method, K::Method,
                                         K::Method, K::Function,  K::TypeAlias, K::Struct,   K::Enum,   K::Variable};
  std::vector<Symbol> out;
  const TreeIndex tree(root, container_scopes({kSolidityContainers}, text));
  for_each_role_match(root, query, kSolidityRoles, kSoliditySlots, [&](const RoleMatch& match) {
    bool top_level = match.slot == kContract || match.slot == kLibrary || match.slot == kInterface;
    ScopeChain scope;
    if (!top_level) scope = tree.scope_chain(match.definition);
    // Needs the scope filled above, and must run before that scope is moved into the symbol below.
    SymbolKind kind = match.slot == kFn ? method_or_function(scope) : kinds[match.slot];
    std::string name;
    if (match.slot == kConstructor) {
      name = "constructor";
    } else if (match.slot == kFallbackReceive) {
      name = fallback_or_receive(node_signature(match.definition, text));
    } else {
      // Dereferencing the name is valid only in this branch: the two slots without a name capture
      // are handled above.
      name = to_symbol_text(node_text(*match.name, text));
    }
    out.push_back(query_symbol(std::move(name), match.definition, text, LangId::Solidity, kind, std::move(scope), true, tree));
  });
  dedup_symbols(out);
  return out;
}

}  // namespace qor::parser
