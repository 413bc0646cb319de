/*
 * Holds a tree-sitter query and lookup tables for each of Java, Kotlin, Scala and Swift, and runs
 * them to produce symbols. The part of a capture name before its last dot is a role; a roles table
 * maps it to a slot, and the slot selects the symbol kind. Java, Kotlin and Scala hand their
 * tables to extract_with_containers, while Swift has its own loop because one of its kinds depends
 * on the source text. The compiled query passed to an extractor has to come from the same
 * language's query text, or the roles will not match its captures.
 */
#include "parser/extract_jvm.h"

#include "parser/extract_query.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
// An empty kind leaves the choice to each match: extract_with_containers then asks
// method_or_function, which gets the scope chain of the definition.
constexpr std::optional<SymbolKind> kMethodOrFunction = std::nullopt;

// Several node kinds share a role: annotation types count as interfaces, records as structs and
// constructors as functions. `int a, b;` matches once for each declarator, and both symbols take
// the whole field declaration as their definition.
constexpr std::string_view kJavaQuery = R"query(
(class_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @interface.name) @interface.def
(annotation_type_declaration name: (identifier) @interface.name) @interface.def
(enum_declaration name: (identifier) @enum.name) @enum.def
(record_declaration name: (identifier) @struct.name) @struct.def
(method_declaration name: (identifier) @fn.name) @fn.def
(constructor_declaration name: (identifier) @fn.name) @fn.def
(field_declaration
  declarator: (variable_declarator name: (identifier) @var.name)) @var.def
)query";

// The numbers index kJavaKinds: "enum" has slot 2, and kJavaKinds[2] is K::Enum. The size of the
// kinds table is also the slot count, so a slot number at or past it would write outside the
// vectors in RoleSlots.
constexpr QueryRole kJavaRoles[] = {{"class", 0}, {"interface", 1}, {"enum", 2},
                                    {"struct", 3}, {"fn", 4},        {"var", 5}};
constexpr std::optional<SymbolKind> kJavaKinds[] = {K::Class, K::Interface, K::Enum,
                                                    K::Struct, kMethodOrFunction, K::Variable};
// Node kinds whose names make up scope chains. A type declaration missing here could still be a
// symbol itself, but its members would not name it as their parent.
constexpr std::string_view kJavaContainers[] = {"enum_declaration", "class_declaration", "record_declaration",
                                                "interface_declaration", "annotation_type_declaration"};

// The Kotlin grammar gives declarations no name field: names are direct children. A property is
// a symbol at the top of the file or in a class body; one among a function's statements is a local.
constexpr std::string_view kKotlinQuery = R"query(
(class_declaration (type_identifier) @class.name) @class.def
(object_declaration (type_identifier) @object.name) @object.def
(function_declaration (simple_identifier) @fn.name) @fn.def
(source_file (property_declaration
  (variable_declaration (simple_identifier) @var.name)) @var.def)
(class_body (property_declaration
  (variable_declaration (simple_identifier) @var.name)) @var.def)
(enum_class_body (property_declaration
  (variable_declaration (simple_identifier) @var.name)) @var.def)
(type_alias (type_identifier) @type.name) @type.def
)query";

constexpr QueryRole kKotlinRoles[] = {{"class", 0}, {"object", 1}, {"fn", 2}, {"var", 3}, {"type", 4}};
// Slots 0 and 1 both give Class, so a Kotlin object is reported as a class.
constexpr std::optional<SymbolKind> kKotlinKinds[] = {K::Class, K::Class, kMethodOrFunction, K::Variable,
                                                      K::TypeAlias};
// Since these nodes have no name field, the table is used with the type_identifier fallback of
// container_scopes switched on.
constexpr std::string_view kKotlinContainers[] = {"class_declaration", "object_declaration"};

// Enum and given names accept whatever node stands in the name field. A val or var needs a plain
// identifier as its pattern, so `val (a, b) = pair` gives no symbol.
constexpr std::string_view kScalaQuery = R"query(
(class_definition name: (identifier) @class.name) @class.def
(object_definition name: (identifier) @object.name) @object.def
(enum_definition name: (_) @enum.name) @enum.def
(trait_definition name: (identifier) @trait.name) @trait.def
(function_definition name: (identifier) @fn.name) @fn.def
(function_declaration name: (identifier) @fn.name) @fn.def
(val_definition pattern: (identifier) @val.name) @val.def
(var_definition pattern: (identifier) @var.name) @var.def
(given_definition name: (_) @given.name) @given.def
(type_definition name: (type_identifier) @type.name) @type.def
)query";

// A named given is built like a val: both fill one slot.
constexpr QueryRole kScalaRoles[] = {{"class", 0}, {"object", 1}, {"enum", 2},  {"trait", 3}, {"fn", 4},
                                     {"val", 5},   {"given", 5},  {"var", 6},   {"type", 7}};
// Eight kinds serve nine roles, because "val" and "given" share slot 5. Traits, slot 3, come out
// as Interface.
constexpr std::optional<SymbolKind> kScalaKinds[] = {K::Class,    K::Class,    K::Enum,     K::Interface,
                                                     kMethodOrFunction, K::Variable, K::Variable, K::TypeAlias};
constexpr std::string_view kScalaContainers[] = {"enum_definition", "object_definition", "class_definition",
                                                 "trait_definition"};

// A property is a symbol at the top of the file or in a type's body; one among the statements of
// a function or closure is a local.
constexpr std::string_view kSwiftQuery = R"query(
(class_declaration name: (type_identifier) @class.name) @class.def
(protocol_declaration name: (type_identifier) @interface.name) @interface.def
(function_declaration name: (simple_identifier) @fn.name) @fn.def
(protocol_function_declaration name: (simple_identifier) @fn.name) @fn.def
(init_declaration name: "init" @fn.name) @fn.def
(source_file (property_declaration
  name: (pattern bound_identifier: (simple_identifier) @var.name)) @var.def)
(class_body (property_declaration
  name: (pattern bound_identifier: (simple_identifier) @var.name)) @var.def)
(enum_class_body (property_declaration
  name: (pattern bound_identifier: (simple_identifier) @var.name)) @var.def)
(typealias_declaration name: (type_identifier) @type.name) @type.def
)query";

// The last enumerator is the slot count. Swift has no kinds table; the switch in
// extract_swift_symbols takes its place, and a new slot without a case there would become a
// TypeAlias.
enum SwiftSlot : std::size_t { kSwiftClass, kSwiftInterface, kSwiftFn, kSwiftVar, kSwiftType, kSwiftSlots };
constexpr QueryRole kSwiftRoles[] = {
    {"class", kSwiftClass}, {"interface", kSwiftInterface}, {"fn", kSwiftFn}, {"var", kSwiftVar}, {"type", kSwiftType}};
constexpr std::string_view kSwiftContainers[] = {"class_declaration", "protocol_declaration"};

// One Swift node kind stands for classes, structs, enums and the other type declarations.
SymbolKind swift_declaration_kind(TSNode definition, std::string_view text) {
  // The 16 is the length of the field name, which the tree-sitter call takes separately; change
  // both together.
  TSNode keyword = ts_node_child_by_field_name(definition, "declaration_kind", 16);
  if (ts_node_is_null(keyword)) return K::Class;
  std::string_view word = node_text(keyword, text);
  if (word == "enum") return K::Enum;
  if (word == "struct") return K::Struct;
  // Any other word, such as `class`, `actor` or `extension`, gives Class, as does a missing
  // keyword above.
  return K::Class;
}

}  // namespace

// These views point at constants with static storage, so callers may keep them for as long as the
// program runs.
std::string_view java_symbol_query() { return kJavaQuery; }
std::string_view kotlin_symbol_query() { return kKotlinQuery; }
std::string_view scala_symbol_query() { return kScalaQuery; }
std::string_view swift_symbol_query() { return kSwiftQuery; }

// The closing true sets the exported flag for every symbol, whatever its modifiers; Kotlin and
// Scala do the same.
std::vector<Symbol> extract_java_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_with_containers(root, text, query,
                                 {LangId::Java, kJavaRoles, kJavaKinds, {kJavaContainers}, true});
}

// The true inside the inner braces turns on the type_identifier fallback; without it Kotlin
// classes would add no scope, and their functions would lose their parent.
std::vector<Symbol> extract_kotlin_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_with_containers(root, text, query,
                                 {LangId::Kotlin, kKotlinRoles, kKotlinKinds, {kKotlinContainers, true}, true});
}

std::vector<Symbol> extract_scala_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_with_containers(root, text, query,
                                 {LangId::Scala, kScalaRoles, kScalaKinds, {kScalaContainers}, true});
}

std::vector<Symbol> extract_swift_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> out;
  const TreeIndex tree(root, container_scopes({kSwiftContainers}, text));
  for_each_role_match(root, query, kSwiftRoles, kSwiftSlots, [&](const RoleMatch& match) {
    // Needed before the switch, because a function's kind depends on it; it is moved away only in
    // the final push.
    auto scope = tree.scope_chain(match.definition);
    SymbolKind kind = K::Variable;
    switch (match.slot) {
      case kSwiftClass: kind = swift_declaration_kind(match.definition, text); break;
      case kSwiftInterface: kind = K::Interface; break;
      // Functions, protocol requirements and initializers share this slot. An initializer takes
      // its name from the `init` keyword captured in the query.
      case kSwiftFn: kind = method_or_function(scope); break;
      case kSwiftVar: kind = K::Variable; break;
      default: kind = K::TypeAlias; break;
    }
    // The dereference relies on every Swift role requiring a name. RoleSlots::fired returns a
    // nameless role without one, so adding such a role would need a check here.
    push_query_symbol(out, text, LangId::Swift, *match.name, match.definition, kind, std::move(scope), tree);
  });
  dedup_symbols(out);
  return out;
}

}  // namespace qor::parser
