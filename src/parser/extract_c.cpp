/*
 * Turns a parsed C or C++ tree into symbols by running one compiled query over it and deciding,
 * match by match, which symbol the filled capture slots stand for. C takes one pass and gives its
 * symbols no scope. C++ takes two: the first collects the class and struct names of the tree, so
 * that the second can tell a method `Foo::bar` from a function in a namespace even when `Foo`
 * comes later. The query texts, the capture-name arrays and the slot enums depend on each other
 * and have to change together. Patterns overlap on purpose, so the C++ pass drops the plain match
 * where a template pattern reports the same definition, and both languages remove duplicates last.
 */
#include "parser/extract_c.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "support/text.h"

namespace qor::parser {

namespace {

// Structs and enums must have a body here, so a mere use such as `struct point p;` yields nothing.
// `typedef struct point { int x; } point_t;` matches two patterns and yields a Struct `point` and
// a TypeAlias `point_t`.
constexpr std::string_view kCQuery = R"query(
;; function definitions
(function_definition
  declarator: (function_declarator
    declarator: (identifier) @fn.name)) @fn.def

;; function declarations / prototypes
(declaration
  declarator: (function_declarator
    declarator: (identifier) @fn.name)) @fn.def

;; struct declarations
(struct_specifier
  name: (type_identifier) @struct.name
  body: (field_declaration_list)) @struct.def

;; enum declarations
(enum_specifier
  name: (type_identifier) @enum.name
  body: (enumerator_list)) @enum.def

;; typedef aliases
(type_definition
  declarator: (type_identifier) @type.name) @type.def

;; macros
(preproc_def
  name: (identifier) @macro.name) @macro.def

(preproc_function_def
  name: (identifier) @macro.name) @macro.def
)query";

// The patterns above want the function declarator right below the definition, which misses every
// function returning a pointer; the extractor looks for the name below the pointer declarators.
constexpr std::string_view kCPointerFunctions = R"query(
;; functions returning pointers
(function_definition
  declarator: (pointer_declarator) @decl.declarator) @decl.def

(declaration
  declarator: (pointer_declarator) @decl.declarator) @decl.def
)query";

// Unlike the C query, the type patterns ask for no body, so a forward declaration `class Foo;`
// matches too and makes `Foo` a known class name. A templated definition matches both its plain
// pattern and its template pattern; the captures differ in name, which lets the extractor tell the
// two matches apart and keep one.
constexpr std::string_view kCppQuery = R"query(
;; free function definitions
(function_definition
  declarator: (function_declarator
    declarator: (identifier) @fn.name)) @fn.def

;; free function declarations
(declaration
  declarator: (function_declarator
    declarator: (identifier) @fn.name)) @fn.def

;; inline method definitions inside class bodies, and member declarators: a pattern rooted at a
;; field declaration would stay open across the whole body of a type declared in it (deep nesting
;; then costs the square of its depth), so the extractor finds the field declaration instead
(function_definition
  declarator: (function_declarator
    declarator: (field_identifier) @method.name)) @method.def

(function_declarator
  declarator: (field_identifier) @member.name) @member.declarator

;; qualified functions / methods
(function_definition
  declarator: (function_declarator
    declarator: (qualified_identifier
      scope: (_) @qual.scope
      name: (identifier) @qual.name))) @qual.def

(declaration
  declarator: (function_declarator
    declarator: (qualified_identifier
      scope: (_) @qual.scope
      name: (identifier) @qual.name))) @qual.def

;; class / struct / enum / namespace declarations
(class_specifier
  name: (_) @class.name) @class.def

(struct_specifier
  name: (_) @struct.name) @struct.def

(enum_specifier
  name: (_) @enum.name) @enum.def

(namespace_definition
  name: (_) @namespace.name) @namespace.def

;; template declarations
(template_declaration
  (class_specifier
    name: (_) @template.class.name) @template.class.item) @template.class.def

(template_declaration
  (struct_specifier
    name: (_) @template.struct.name) @template.struct.item) @template.struct.def

(template_declaration
  (function_definition
    declarator: (function_declarator
      declarator: (identifier) @template.fn.name)) @template.fn.item) @template.fn.def

(template_declaration
  (function_definition
    declarator: (function_declarator
      declarator: (qualified_identifier
        scope: (_) @template.qual.scope
        name: (identifier) @template.qual.name))) @template.qual.item) @template.qual.def
)query";

// Declarators the patterns above miss: a function declarator below pointer or reference
// declarators, a destructor or operator name, a name qualified more than once. {0}: the capture.
constexpr std::string_view kCppOtherDeclarators = R"query([
    (pointer_declarator)
    (reference_declarator)
    (function_declarator
      declarator: [(destructor_name) (operator_name)])
    (function_declarator
      declarator: (qualified_identifier
        name: [(qualified_identifier) (destructor_name) (operator_name)]))
  ] @{0})query";

// This text goes through fmt, so a literal brace added to it would have to be doubled. {0}, {1}
// and {2} take the same alternation of declarators under three capture names. {2} stands alone as
// a pattern and so matches such declarators anywhere in the tree; the extractor keeps only those
// that belong to a field declaration.
constexpr std::string_view kCppOtherFunctions = R"query(
;; functions returning pointers or references, destructors, operators, names qualified twice
(function_definition
  declarator: {0}) @decl.def

(declaration
  declarator: {0}) @decl.def

{2}

(template_declaration
  (function_definition
    declarator: {1}) @template.decl.item) @template.decl.def
)query";

// Looks at the direct parent only: a method in the body of a class template has the body as its
// parent and does not count as templated.
bool under_template(TSNode definition, const TreeIndex& tree) {
  return node_has_kind(tree.parent(definition), "template_declaration");
}

std::string text_of(TSNode node, std::string_view text) { return to_symbol_text(node_text(node, text)); }

// What a function declarator names, once pointer and reference declarators are looked through.
struct DeclaredName {
  // Qualified wins over the other forms: `A::~A` is Qualified, not Destructor, because its scope
  // comes from the qualifier.
  enum Form { Plain, Field, Destructor, Operator, Qualified } form;
  TSNode name;       // identifier, field_identifier, destructor_name or operator_name
  TSNode qualified;  // the outermost qualified_identifier, for Qualified
};

// Walks from the outermost declarator down to the name. For `char **f(int)` it passes two pointer
// declarators, reaches the function declarator and returns `f` as Plain. Anything that does not
// end in a function name gives nothing, which is how callers filter the broad declarator patterns.
std::optional<DeclaredName> declared_function_name(TSNode declarator) {
  TSNode node = declarator;
  while (node_has_kind(node, "pointer_declarator") || node_has_kind(node, "reference_declarator")) {
    TSNode inner = ts_node_child_by_field_name(node, "declarator", 10);
    // A reference declarator keeps its inner declarator in no field: it is the last named child.
    if (ts_node_is_null(inner)) {
      std::uint32_t count = ts_node_named_child_count(node);
      // Without this check, count - 1 would wrap around for a declarator with no named children.
      if (count == 0) return std::nullopt;
      inner = ts_node_named_child(node, count - 1);
    }
    node = inner;
  }
  // A variable such as `int *p` also has a pointer declarator, but no function declarator below
  // it, and drops out here.
  if (!node_has_kind(node, "function_declarator")) return std::nullopt;
  TSNode name = ts_node_child_by_field_name(node, "declarator", 10);
  if (ts_node_is_null(name)) return std::nullopt;
  TSNode qualified{};
  bool is_qualified = false;
  // `a::B::f` nests to the right: the outer node holds `a` and the name `B::f`, which is itself
  // qualified. The loop goes down to `f`, while `qualified` stays on the outermost node so that
  // the caller can cut the whole scope out of the text.
  if (node_has_kind(name, "qualified_identifier")) {
    qualified = name;
    is_qualified = true;
    while (node_has_kind(name, "qualified_identifier")) name = ts_node_child_by_field_name(name, "name", 4);
  }
  // A missing name becomes an empty kind and falls through to the last branch; the runtime is not
  // asked for the type of a null node.
  std::string_view kind = ts_node_is_null(name) ? std::string_view() : ts_node_type(name);
  DeclaredName::Form form;
  if (kind == "identifier") {
    form = DeclaredName::Plain;
  } else if (kind == "field_identifier" && !is_qualified) {
    form = DeclaredName::Field;
  } else if (kind == "destructor_name") {
    form = DeclaredName::Destructor;
  } else if (kind == "operator_name") {
    form = DeclaredName::Operator;
  } else {
    // Reached, for example, by the parenthesized declarator of a function pointer, `int
    // *(*fp)(int)`.
    return std::nullopt;
  }
  if (is_qualified) form = DeclaredName::Qualified;
  return DeclaredName{form, name, qualified};
}

// --- C --------------------------------------------------------------------------------------------

enum CSlot : std::size_t {
  // The order must match kCCaptureNames entry for entry: kCStructDef is 2, and entry 2 is
  // "struct.def". A shifted entry still compiles, but files symbols under the wrong kind.
  kCFnDef, kCFnName,
  kCStructDef, kCStructName,
  kCEnumDef, kCEnumName,
  kCTypeDef, kCTypeName,
  kCMacroDef, kCMacroName,
  kCDeclDef, kCDeclDeclarator,
  kCSlotCount,
};

// Too many names fail to compile; too few compile and leave empty names at the end.
constexpr std::array<std::string_view, kCSlotCount> kCCaptureNames = {
    "fn.def",   "fn.name",   "struct.def", "struct.name", "enum.def", "enum.name",
    "type.def", "type.name", "macro.def",  "macro.name",  "decl.def", "decl.declarator",
};

// --- C++ ------------------------------------------------------------------------------------------

enum CppSlot : std::size_t {
  // Bound to kCppCaptureNames by position, as CSlot is to its array. Mind the order inside a
  // group: most template groups end with the item, but the last one has it before the declarator.
  kFnDef, kFnName,
  kMethodDef, kMethodName,
  kQualDef, kQualScope, kQualName,
  kClassDef, kClassName,
  kStructDef, kStructName,
  kEnumDef, kEnumName,
  kNamespaceDef, kNamespaceName,
  kTemplateClassDef, kTemplateClassName, kTemplateClassItem,
  kTemplateStructDef, kTemplateStructName, kTemplateStructItem,
  kTemplateFnDef, kTemplateFnName, kTemplateFnItem,
  kTemplateQualDef, kTemplateQualScope, kTemplateQualName, kTemplateQualItem,
  kDeclDef, kDeclDeclarator,
  kTemplateDeclDef, kTemplateDeclItem, kTemplateDeclDeclarator,
  kMemberName, kMemberDeclarator, kMemberDeclDeclarator,
  kCppSlotCount,
};

// CaptureSlots keeps a slot number in one byte and reserves 0xff for "none", so the list has to
// stay below that; it has 36 names now.
constexpr std::array<std::string_view, kCppSlotCount> kCppCaptureNames = {
    "fn.def", "fn.name",
    "method.def", "method.name",
    "qual.def", "qual.scope", "qual.name",
    "class.def", "class.name",
    "struct.def", "struct.name",
    "enum.def", "enum.name",
    "namespace.def", "namespace.name",
    "template.class.def", "template.class.name", "template.class.item",
    "template.struct.def", "template.struct.name", "template.struct.item",
    "template.fn.def", "template.fn.name", "template.fn.item",
    "template.qual.def", "template.qual.scope", "template.qual.name", "template.qual.item",
    "decl.def", "decl.declarator",
    "template.decl.def", "template.decl.item", "template.decl.declarator",
    "member.name", "member.declarator", "member.decl.declarator",
};

// Collects the symbols of one C++ extraction. The push methods differ in where the scope comes
// from: the enclosing blocks, through the tree index, or the qualifier written in the name. They
// append in match order, and `finish` ends the object's use.
class CppExtraction {
 public:
  CppExtraction(TSNode root, std::string_view text, std::unordered_set<std::string> known_classes)
      : text_(text), known_classes_(std::move(known_classes)), tree_(root, cpp_scopes(text)) {}

  const TreeIndex& tree() const { return tree_; }

  void push(std::string name, TSNode definition, SymbolKind kind, ScopeChain scope,
            std::string signature) {
    Symbol symbol;
    symbol.name = std::move(name);
    symbol.kind = kind;
    symbol.range = symbol_range(definition, text_, LangId::Cpp, tree_);
    symbol.signature = std::move(signature);
    // Must run before the chain is moved away below. The parent is the innermost scope: `B` for
    // the chain {a, B}. At top level it stays unset.
    if (!scope.empty()) symbol.parent = scope.back();
    symbol.scope_chain = std::move(scope);
    symbols_.push_back(std::move(symbol));
  }

  // A function in a scope block: its enclosing scopes.
  void push_scoped(TSNode name, TSNode definition, SymbolKind kind, std::string signature) {
    push(text_of(name, text_), definition, kind, tree_.scope_chain(definition), std::move(signature));
  }

  // A function named by a qualified name: the qualifier is its scope, whatever block it sits in.
  void push_qualified(std::string_view scope_text, TSNode name, TSNode definition, std::string signature) {
    std::vector<std::string> scope = split_qualified_name(scope_text);
    // Only the last part of the qualifier decides: for `ns::Foo::bar`, `Foo` is looked up and `ns`
    // is not. A class that this tree never names leaves its out-of-line members as Function. An
    // empty scope, as in `int *::f()`, gives a Function without a parent.
    SymbolKind kind = !scope.empty() && known_classes_.count(scope.back()) ? SymbolKind::Method : SymbolKind::Function;
    push(text_of(name, text_), definition, kind, std::move(scope), std::move(signature));
  }

  // The name is cut to its last part, so `class Outer::Inner {}` is named `Inner`. The scope still
  // comes from the enclosing blocks, so the `Outer` of the qualifier does not enter the chain.
  void push_type(TSNode name, TSNode definition, SymbolKind kind, std::string signature) {
    push(last_qualified_segment(node_text(name, text_)), definition, kind, tree_.scope_chain(definition),
         std::move(signature));
  }

  // A definition found through its declarator: each form by the rule of its plain sibling.
  // `item` is the templated function of a template declaration, absent otherwise.
  void push_declared(TSNode definition, TSNode declarator, std::optional<TSNode> item) {
    // The declarator patterns also match plain variables; those name no function and end here.
    auto declared = declared_function_name(declarator);
    if (!declared) return;
    // Whether an operator sits in a class body is asked of the function itself. For a template
    // that is the item, whose parent is the template declaration, so a templated operator never
    // counts as a member here.
    TSNode inner = item ? *item : definition;
    // True both for a match of the template pattern and for the plain pattern matching the same
    // function inside its template. The cases below keep the first and drop the second.
    bool templated = item.has_value() || under_template(definition, tree_);
    std::string signature = item ? template_signature(definition, *item, text_) : node_signature(definition, text_);
    DeclaredName::Form form = declared->form;
    // After this line no Operator is left, and its case below only completes the switch.
    // `operator==` written directly in a class body becomes a Method, one outside becomes a
    // Function. A destructor has its own form and is reported as a Function even inside a class
    // body.
    if (form == DeclaredName::Operator) form = in_class_body(inner) ? DeclaredName::Field : DeclaredName::Plain;
    switch (form) {
      case DeclaredName::Field:
        // Members of a class body are reported once, by the plain pattern, templated or not.
        if (!item) push_scoped(declared->name, definition, SymbolKind::Method, std::move(signature));
        break;
      case DeclaredName::Plain:
      case DeclaredName::Destructor:
        // A template's function is reported by the template pattern, with the template's range.
        if (item || !templated) push_scoped(declared->name, definition, SymbolKind::Function, std::move(signature));
        break;
      case DeclaredName::Qualified:
        if (item || !templated) {
          // The scope is the text between the start of the qualified name and the start of its
          // last part: `a::B::` for `a::B::~B`. Splitting drops the empty piece behind the final
          // separator.
          std::size_t start = ts_node_start_byte(declared->qualified);
          // Keeps end - start from wrapping below zero. The std::min in the call matters as well,
          // since substr throws when it starts past the end of the text.
          std::size_t end = std::max<std::size_t>(ts_node_start_byte(declared->name), start);
          push_qualified(text_.substr(std::min(start, text_.size()), end - start), declared->name, definition,
                         std::move(signature));
        }
        break;
      case DeclaredName::Operator:
        break;
    }
  }

  // The field declaration `declarator` declares, when it is one of its declarators.
  std::optional<TSNode> field_declaration_of(TSNode declarator) const {
    // Besides members, the standalone patterns match the declarators of inline definitions and
    // free functions. Their parent is not a field declaration, so they are turned away here and
    // not reported a second time.
    TSNode field = tree_.parent(declarator);
    if (!node_has_kind(field, "field_declaration")) return std::nullopt;
    // A cursor can tell under which field the current child sits; being a child alone does not
    // prove that the node is a declarator of the declaration.
    TSTreeCursor cursor = ts_tree_cursor_new(field);
    bool found = false;
    for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_node_eq(ts_tree_cursor_current_node(&cursor), declarator)) continue;
      const char* name = ts_tree_cursor_current_field_name(&cursor);
      found = name != nullptr && std::string_view(name) == "declarator";
      break;
    }
    // The cursor owns memory, so the loop breaks instead of returning and every path gets here.
    ts_tree_cursor_delete(&cursor);
    if (!found) return std::nullopt;
    return field;
  }

  // Moves the list out, so call it once, after the last push. Two overloads on one line share
  // name, kind and start line, and only the first stays.
  std::vector<Symbol> finish() {
    dedup_symbols(symbols_);
    return std::move(symbols_);
  }

 private:
  // An operator directly in a class body is a method like its named siblings; a member template's
  // name is a plain identifier in the grammar, so a templated operator goes with the functions.
  bool in_class_body(TSNode definition) const {
    return node_has_kind(tree_.parent(definition), "field_declaration_list");
  }

  // A view, also held by the scope function inside `tree_`: the text must outlive this object.
  std::string_view text_;
  std::unordered_set<std::string> known_classes_;
  TreeIndex tree_;
  std::vector<Symbol> symbols_;
};

// The first pass over the tree, with the same query as the second. Names are stored as their last
// part, the form push_qualified looks up: `class ns::Foo` is stored as `Foo`.
std::unordered_set<std::string> known_class_names(TSNode root, std::string_view text, const CompiledQuery& query) {
  // Indexed by capture number, so each capture costs one lookup instead of a comparison of names.
  // It starts all false, and a name the query lacks is skipped.
  std::vector<bool> is_class_name(query.capture_names().size());
  for (std::string_view name : {"class.name", "struct.name", "template.class.name", "template.struct.name"}) {
    if (auto index = query.capture_index(name)) is_class_name[*index] = true;
  }
  std::unordered_set<std::string> names;
  QueryRunner runner(query, root);
  TSQueryMatch match;
  while (runner.next(match)) {
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      if (capture.index < is_class_name.size() && is_class_name[capture.index]) {
        names.insert(last_qualified_segment(node_text(capture.node, text)));
      }
    }
  }
  return names;
}

}  // namespace

std::string_view c_symbol_query() {
  // Built on the first call and kept for the process, so the returned view stays valid.
  // Initialization of a local static is safe when several threads arrive at once.
  static const std::string text = std::string(kCQuery) + std::string(kCPointerFunctions);
  return text;
}

std::string_view cpp_symbol_query() {
  static const std::string text = [] {
    // The alternation is filled in first and then passed as an argument to the second format,
    // which does not scan arguments for placeholders. The separate capture names show later
    // whether a plain, a templated or a member pattern matched.
    std::string declarators = fmt::format(fmt::runtime(kCppOtherDeclarators), "decl.declarator");
    std::string template_declarators = fmt::format(fmt::runtime(kCppOtherDeclarators), "template.decl.declarator");
    std::string member_declarators = fmt::format(fmt::runtime(kCppOtherDeclarators), "member.decl.declarator");
    return std::string(kCppQuery) +
           fmt::format(fmt::runtime(kCppOtherFunctions), declarators, template_declarators, member_declarators);
  }();
  return text;
}

std::vector<Symbol> extract_c_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> symbols;
  // Built without scope names: it serves only the range rules, and C symbols get neither parent
  // nor scope chain.
  const TreeIndex tree(root);
  auto push = [&](TSNode name, TSNode definition, SymbolKind kind) {
    Symbol symbol;
    symbol.name = text_of(name, text);
    symbol.kind = kind;
    // A comment above a macro is not taken in: it is as often about the code that follows.
    symbol.range = kind == SymbolKind::Variable ? node_range(definition) : symbol_range(definition, text, LangId::C, tree);
    symbol.signature = node_signature(definition, text);
    symbols.push_back(std::move(symbol));
  };

  // A match fills the slots of one pattern only, so at most one branch applies to it.
  for_each_match(query, root, kCCaptureNames, [&](const CaptureSlots<kCSlotCount>& slots) {
    if (slots.has(kCFnDef) && slots.has(kCFnName)) {
      push(slots[kCFnName], slots[kCFnDef], SymbolKind::Function);
    } else if (slots.has(kCStructDef) && slots.has(kCStructName)) {
      push(slots[kCStructName], slots[kCStructDef], SymbolKind::Struct);
    } else if (slots.has(kCEnumDef) && slots.has(kCEnumName)) {
      push(slots[kCEnumName], slots[kCEnumDef], SymbolKind::Enum);
    } else if (slots.has(kCTypeDef) && slots.has(kCTypeName)) {
      push(slots[kCTypeName], slots[kCTypeDef], SymbolKind::TypeAlias);
    } else if (slots.has(kCMacroDef) && slots.has(kCMacroName)) {
      // Macros are filed as Variable, and `push` takes that kind to mean a macro when it picks the
      // range. Any other symbol pushed as Variable would lose its leading comments too.
      push(slots[kCMacroName], slots[kCMacroDef], SymbolKind::Variable);
    } else if (slots.has(kCDeclDef) && slots.has(kCDeclDeclarator)) {
      // `char *dup(const char *s);` gives the Function `dup`, while `char *p;` matches the same
      // pattern and gives nothing.
      auto declared = declared_function_name(slots[kCDeclDeclarator]);
      if (declared && declared->form == DeclaredName::Plain) {
        push(declared->name, slots[kCDeclDef], SymbolKind::Function);
      }
    }
  });
  // A prototype and its definition normally start on different lines, so both stay.
  dedup_symbols(symbols);
  return symbols;
}

std::vector<Symbol> extract_cpp_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  // The names have to be complete before the main pass starts, since a member may be defined above
  // the class that makes it a Method.
  CppExtraction out(root, text, known_class_names(root, text, query));
  for_each_match(query, root, kCppCaptureNames, [&](const CaptureSlots<kCppSlotCount>& slots) {
    auto all = [&](std::initializer_list<CppSlot> needed) {
      return std::all_of(needed.begin(), needed.end(), [&](CppSlot s) { return slots.has(s); });
    };
    auto signature_of = [&](CppSlot def) { return node_signature(slots[def], text); };
    auto template_signature_of = [&](CppSlot def, CppSlot item) {
      return template_signature(slots[def], slots[item], text);
    };
    auto scope_text = [&](CppSlot scope) { return node_text(slots[scope], text); };

    if (all({kFnDef, kFnName})) {
      // The template pattern reports a templated definition itself. De-duplication would not catch
      // the second report: with `template <class T>` on a line of its own, the two start on
      // different lines.
      if (!under_template(slots[kFnDef], out.tree())) {
        out.push_scoped(slots[kFnName], slots[kFnDef], SymbolKind::Function, signature_of(kFnDef));
      }
    } else if (all({kMethodDef, kMethodName})) {
      out.push_scoped(slots[kMethodName], slots[kMethodDef], SymbolKind::Method, signature_of(kMethodDef));
    } else if (all({kMemberName, kMemberDeclarator})) {
      // The pattern captures just the declarator. The symbol takes the whole field declaration, so
      // its range and signature include the return type: `int size() const;`, not `size() const`.
      if (auto field = out.field_declaration_of(slots[kMemberDeclarator])) {
        out.push_scoped(slots[kMemberName], *field, SymbolKind::Method, node_signature(*field, text));
      }
    } else if (slots.has(kMemberDeclDeclarator)) {
      if (auto field = out.field_declaration_of(slots[kMemberDeclDeclarator])) {
        out.push_declared(*field, slots[kMemberDeclDeclarator], std::nullopt);
      }
    } else if (all({kQualDef, kQualScope, kQualName})) {
      if (!under_template(slots[kQualDef], out.tree())) {
        out.push_qualified(scope_text(kQualScope), slots[kQualName], slots[kQualDef], signature_of(kQualDef));
      }
    } else if (all({kClassDef, kClassName})) {
      if (!under_template(slots[kClassDef], out.tree())) {
        out.push_type(slots[kClassName], slots[kClassDef], SymbolKind::Class, signature_of(kClassDef));
      }
    } else if (all({kStructDef, kStructName})) {
      if (!under_template(slots[kStructDef], out.tree())) {
        out.push_type(slots[kStructName], slots[kStructDef], SymbolKind::Struct, signature_of(kStructDef));
      }
    } else if (all({kEnumDef, kEnumName})) {
      // No template check, since C++ has no enum templates.
      out.push_type(slots[kEnumName], slots[kEnumDef], SymbolKind::Enum, signature_of(kEnumDef));
    } else if (all({kNamespaceDef, kNamespaceName})) {
      // A namespace is reported as TypeAlias. Its name is taken whole, so `namespace a::b` gives
      // one symbol `a::b`; an unnamed namespace has no name to match and gives none.
      out.push_scoped(slots[kNamespaceName], slots[kNamespaceDef], SymbolKind::TypeAlias, signature_of(kNamespaceDef));
    } else if (all({kTemplateClassDef, kTemplateClassName, kTemplateClassItem})) {
      // The name comes from the class inside, but range and scope come from the template
      // declaration, so the symbol includes the `template <...>` part. The other template branches
      // do the same.
      out.push_type(slots[kTemplateClassName], slots[kTemplateClassDef], SymbolKind::Class,
                    template_signature_of(kTemplateClassDef, kTemplateClassItem));
    } else if (all({kTemplateStructDef, kTemplateStructName, kTemplateStructItem})) {
      out.push_type(slots[kTemplateStructName], slots[kTemplateStructDef], SymbolKind::Struct,
                    template_signature_of(kTemplateStructDef, kTemplateStructItem));
    } else if (all({kTemplateFnDef, kTemplateFnName, kTemplateFnItem})) {
      out.push_scoped(slots[kTemplateFnName], slots[kTemplateFnDef], SymbolKind::Function,
                      template_signature_of(kTemplateFnDef, kTemplateFnItem));
    } else if (all({kTemplateQualDef, kTemplateQualScope, kTemplateQualName, kTemplateQualItem})) {
      out.push_qualified(scope_text(kTemplateQualScope), slots[kTemplateQualName], slots[kTemplateQualDef],
                         template_signature_of(kTemplateQualDef, kTemplateQualItem));
    } else if (all({kDeclDef, kDeclDeclarator})) {
      out.push_declared(slots[kDeclDef], slots[kDeclDeclarator], std::nullopt);
    } else if (all({kTemplateDeclDef, kTemplateDeclItem, kTemplateDeclDeclarator})) {
      out.push_declared(slots[kTemplateDeclDef], slots[kTemplateDeclDeclarator], slots[kTemplateDeclItem]);
    }
  });
  return out.finish();
}

// The returned function keeps a view of the text, so the text must outlive the index that uses it.
// An absent result means the node opens no named scope: for unnamed namespaces and types, and for
// everything that is not a namespace, class or struct.
TreeIndex::ScopeName cpp_scopes(std::string_view text) {
  return [text](TSNode node, TSNode) -> std::optional<std::string> {
    std::string_view kind = ts_node_type(node);
    bool is_type = kind == "class_specifier" || kind == "struct_specifier";
    if (!is_type && kind != "namespace_definition") return std::nullopt;
    TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (ts_node_is_null(name)) return std::nullopt;
    // Both forms follow the symbol names: `class Outer::Inner` gives `Inner`, and `namespace a::b`
    // is one chain entry `a::b`. A qualifier `a::b::` in front of a function is split into two
    // entries instead.
    return is_type ? last_qualified_segment(node_text(name, text)) : text_of(name, text);
  };
}

// Empty parts are skipped, so separators at either end leave no trace: both `ns::Foo::` and
// `::ns::Foo` give {ns, Foo}.
std::vector<std::string> split_qualified_name(std::string_view name) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t separator = name.find("::");
    std::string_view part = text::trim_whitespace(name.substr(0, separator));
    if (!part.empty()) parts.push_back(to_symbol_text(part));
    // Leaves after the last part is stored and before the prefix is cut: npos + 2 would wrap
    // around to 1.
    if (separator == std::string_view::npos) break;
    name.remove_prefix(separator + 2);
  }
  return parts;
}

std::string last_qualified_segment(std::string_view name) {
  std::vector<std::string> parts = split_qualified_name(name);
  // A name made only of separators or white space has no parts; its trimmed text is returned
  // instead, so `::` stays `::`.
  if (parts.empty()) return to_symbol_text(text::trim_whitespace(name));
  return std::move(parts.back());
}

// Joins the first line of the template declaration to that of the item. With the template header
// on its own line this gives `template <class T>`, a line break, and `T max(T a, T b)`.
std::string template_signature(TSNode template_declaration, TSNode item, std::string_view text) {
  return node_signature(template_declaration, text) + "\n" + node_signature(item, text);
}

}  // namespace qor::parser
