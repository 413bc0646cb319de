/*
 * Extracts TypeScript and JavaScript symbols in two phases. First ecmascript_query_matches reduces
 * the raw query matches to a list of EcmaMatch records, which hold syntax nodes and no symbols.
 * Then extract_ecmascript feeds them in order to an Extraction, which builds symbols and sets
 * export statements aside. Whether something is exported is settled in finish(), since an `export
 * { a }` may come after the definition of `a`. Callers that already hold the matches can enter at
 * the second phase through ecmascript_symbols, and a tree index can be passed in to avoid building
 * another.
 */
#include "parser/extract_typescript.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "parser/tree_walk.h"

namespace qor::parser {

namespace {

// The two query texts differ only in how a class's name is matched and in the TypeScript-only
// declarations; they are assembled from these parts.
constexpr std::string_view kFunctionsAndDefaults = R"query(
;; function declarations
(function_declaration
  name: (identifier) @fn.name) @fn.def

;; function-like values assigned to const/let/var
(lexical_declaration
  (variable_declarator
    name: (identifier) @arrow.name
    value: (arrow_function) @arrow.body)) @arrow.def
(lexical_declaration
  (variable_declarator
    name: (identifier) @arrow.name
    value: (function_expression) @arrow.body)) @arrow.def
(lexical_declaration
  (variable_declarator
    name: (identifier) @arrow.name
    value: (generator_function) @arrow.body)) @arrow.def

;; anonymous default exports
(export_statement
  value: (function_expression) @default.body) @default.def
(export_statement
  value: (generator_function) @default.body) @default.def
(export_statement
  value: (class) @default.body) @default.def
)query";

// {0}: the node kind of a class's name; {1}: of a field; {2}: the field of a field's name.
constexpr std::string_view kClassesAndMethods = R"query(
;; class declarations
(class_declaration
  name: ({0}) @class.name) @class.def

;; method definitions inside classes
(class_declaration
  name: ({0}) @method.class_name
  body: (class_body
    (method_definition
      name: (property_identifier) @method.name) @method.def))

;; function-valued fields inside classes, methods too
(class_declaration
  name: ({0}) @method.class_name
  body: (class_body
    ({1}
      {2}: (property_identifier) @method.name
      value: [(arrow_function) (function_expression) (generator_function)]) @method.def))
)query";

// Kept apart because the JavaScript grammar lacks these node kinds, and tree-sitter refuses to
// compile a query that names an unknown kind.
constexpr std::string_view kTypeDeclarations = R"query(
;; interface declarations
(interface_declaration
  name: (type_identifier) @interface.name) @interface.def

;; enum declarations
(enum_declaration
  name: (identifier) @enum.name) @enum.def

;; type alias declarations
(type_alias_declaration
  name: (type_identifier) @type_alias.name) @type_alias.def
)query";

// The variable pattern also matches nested declarations and those bound to functions;
// push_variable sorts them out. An export statement yields no symbol by itself but supplies a byte
// range and names for the export tests.
constexpr std::string_view kVariablesAndExports = R"query(
;; top-level const/let variable declarations
(lexical_declaration
  (variable_declarator
    name: (identifier) @var.name)) @var.def

;; export statement wrappers (top-level only)
(export_statement) @export.stmt
)query";

}  // namespace

// The text is assembled once, on the first call, and lives in a static string, so the returned
// view stays valid afterwards. The class part passes through fmt, so a literal brace added to that
// part must be doubled. Here {0} turns `name: ({0})` into `name: (type_identifier)`.
std::string_view typescript_symbol_query() {
  static const std::string text = std::string(kFunctionsAndDefaults) +
                                  fmt::format(fmt::runtime(kClassesAndMethods), "type_identifier", "public_field_definition", "name") +
                                  std::string(kTypeDeclarations) + std::string(kVariablesAndExports);
  return text;
}

// Differs from the TypeScript text in that class names are plain identifiers, a field is a
// `field_definition` named through `property`, and the type declarations are left out.
std::string_view javascript_symbol_query() {
  static const std::string text = std::string(kFunctionsAndDefaults) +
                                  fmt::format(fmt::runtime(kClassesAndMethods), "identifier", "field_definition", "property") +
                                  std::string(kVariablesAndExports);
  return text;
}

namespace {

// Positions must line up with kCaptureNames. The queries also capture `arrow.body`, which has no
// slot here because the pattern itself already ensures that the value is a function.
enum Slot : std::size_t {
  kFnDef, kFnName,
  kArrowDef, kArrowName,
  kDefaultDef, kDefaultBody,
  kClassDef, kClassName,
  kMethodClassName, kMethodName, kMethodDef,
  kInterfaceDef, kInterfaceName,
  kEnumDef, kEnumName,
  kTypeAliasDef, kTypeAliasName,
  kVarDef, kVarName,
  kExportStmt,
  kSlotCount,
};

constexpr std::array<std::string_view, kSlotCount> kCaptureNames = {
    "fn.def", "fn.name",
    "arrow.def", "arrow.name",
    "default.def", "default.body",
    "class.def", "class.name",
    "method.class_name", "method.name", "method.def",
    "interface.def", "interface.name",
    "enum.def", "enum.name",
    "type_alias.def", "type_alias.name",
    "var.def", "var.name",
    "export.stmt",
};

// Half-open byte range: `end` is the first byte after the node.
struct ByteSpan {
  std::uint32_t start;
  std::uint32_t end;
};

ByteSpan span_of(TSNode node) { return ByteSpan{ts_node_start_byte(node), ts_node_end_byte(node)}; }

bool is_identifier_like(std::string_view kind) {
  return kind == "identifier" || kind == "type_identifier" || kind == "property_identifier" ||
         kind == "shorthand_property_identifier";
}

// Names an export statement makes public by name: `export default name;` and the local names of
// `export { a, b as c }` (re-exports too). For `b as c` the local name counts, since only the
// file's own top-level definitions are ever compared with these names.
void add_exported_names(TSNode statement, std::string_view text, std::unordered_set<std::string>& names) {
  // The cursor owns memory that has to be released. The `break` below leaves just the sibling
  // loop, so it still reaches the delete at the end.
  TSTreeCursor cursor = ts_tree_cursor_new(statement);
  bool is_default = false;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      std::string_view kind = ts_node_type(child);
      if (kind == "default") {
        // The `default` token comes before the value among the children, so the flag is set by the
        // time an identifier is seen. `export default function f() {}` has no identifier as a
        // direct child and adds no name here.
        is_default = true;
      } else if (is_default && (kind == "identifier" || kind == "type_identifier" || kind == "property_identifier")) {
        names.insert(std::string(node_text(child, text)));
        break;
      } else if (kind == "export_clause") {
        std::uint32_t count = ts_node_named_child_count(child);
        for (std::uint32_t i = 0; i < count; ++i) {
          TSNode specifier = ts_node_named_child(child, i);
          if (!node_has_kind(specifier, "export_specifier")) continue;
          std::uint32_t parts = ts_node_child_count(specifier);
          std::optional<TSNode> local;
          for (std::uint32_t j = 0; j < parts; ++j) {
            TSNode part = ts_node_child(specifier, j);
            // Keeps the first identifier of the specifier: `b as c` has the parts `b`, `as`, `c`,
            // so `b` is recorded.
            if (is_identifier_like(ts_node_type(part)) && !local) local = part;
          }
          if (local) names.insert(std::string(node_text(*local, text)));
        }
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// Accumulates symbols along with what is needed to decide their export state later. Push calls
// must follow match order, because push_variable checks the names seen so far, and finish() comes
// last and once, since it moves the symbol list out.
class Extraction {
 public:
  // `index`, when given, indexes the tree of `root`; else the extraction indexes it itself.
  Extraction(TSNode root, std::string_view text, LangId lang, const TreeIndex* index)
      : text_(text), lang_(lang), owned_(index ? std::nullopt : std::optional<TreeIndex>(std::in_place, root)),
        tree_(index ? *index : *owned_) {}

  // `export_test` says whether finish() compares the definition with the ranges of export
  // statements. Methods pass false, and their class name as `scope` becomes both the sole chain
  // element and the parent.
  void push(TSNode name, TSNode definition, SymbolKind kind, bool export_test, std::optional<std::string> scope = {}) {
    Symbol symbol;
    symbol.name = to_symbol_text(node_text(name, text_));
    symbol.kind = kind;
    symbol.range = symbol_range(definition, text_, lang_, tree_);
    symbol.signature = node_signature(definition, text_);
    if (scope) {
      // Copied here because the next line moves the string out of `scope`.
      symbol.scope_chain.push_back(*scope);
      symbol.parent = std::move(scope);
    }
    // Must come before the symbol is moved into the list, which would leave its name unspecified.
    names_.insert(symbol.name);
    symbols_.push_back(std::move(symbol));
    definitions_.push_back(Definition{span_of(definition), export_test});
  }

  // The definition is the export statement itself and the symbol has no name of its own, so it is
  // called `default` and marked exported at once; the range test is therefore switched off.
  void push_default_export(TSNode body, TSNode definition) {
    Symbol symbol;
    symbol.name = "default";
    symbol.kind = node_has_kind(body, "class") ? SymbolKind::Class : SymbolKind::Function;
    symbol.range = symbol_range(definition, text_, lang_, tree_);
    symbol.signature = node_signature(definition, text_);
    symbol.exported = true;
    names_.insert(symbol.name);
    symbols_.push_back(std::move(symbol));
    definitions_.push_back(Definition{span_of(definition), false});
  }

  // A top-level const/let without any function value in it, whose name no earlier symbol has.
  void push_variable(TSNode name, TSNode definition) {
    // `const x = 1` sits directly under the program and `export const x = 1` under an export
    // statement; a declaration inside a function or block has another parent and is dropped.
    TSNode parent = tree_.parent(definition);
    if (!node_has_kind(parent, "program") && !node_has_kind(parent, "export_statement")) return;
    // `const f = () => 1` matches both the arrow and the variable pattern; this leaves it to the
    // arrow match, which reports a function. The test covers the whole declaration, so `const o =
    // { run: () => 1 }` yields no variable either.
    if (contains_function_value(definition)) return;
    // names_ holds the names of all symbols pushed so far, whatever their kind, so the outcome
    // depends on match order.
    if (names_.count(std::string(node_text(name, text_)))) return;
    push(name, definition, SymbolKind::Variable, true);
  }

  void add_export_statement(TSNode statement) { export_statements_.push_back(statement); }

  // Applies two independent export tests: by position, whether an export statement encloses the
  // definition, and by name, whether an export statement lists it.
  std::vector<Symbol> finish() {
    std::vector<ByteSpan> export_ranges;
    std::unordered_set<std::string> exported_names;
    export_ranges.reserve(export_statements_.size());
    for (TSNode statement : export_statements_) {
      export_ranges.push_back(span_of(statement));
      add_exported_names(statement, text_, exported_names);
    }
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      Symbol& symbol = symbols_[i];
      const Definition& def = definitions_[i];
      if (def.export_test) {
        for (const ByteSpan& range : export_ranges) {
          // In `export const x = 1;` the statement spans bytes 0 to 19 and the declaration 7 to
          // 19; 0 <= 7 and 19 >= 19, so `x` is exported. Equal bounds count as enclosed.
          if (range.start <= def.span.start && range.end >= def.span.end) {
            symbol.exported = true;
            break;
          }
        }
      }
      // Restricted to unscoped symbols, so `export { run }` marks a top-level `run` but not a
      // method of that name.
      if (symbol.scope_chain.empty() && !symbol.parent && exported_names.count(symbol.name)) symbol.exported = true;
    }
    // Must follow the loop: removing entries earlier would break the pairing of symbols_ and
    // definitions_ by index.
    dedup_symbols(symbols_);
    // A member is not moved implicitly on return, so without std::move the list would be copied.
    return std::move(symbols_);
  }

 private:
  struct Definition {
    ByteSpan span;
    bool export_test;
  };

  std::string_view text_;
  LangId lang_;
  // Filled when the caller passes no index. It must stay declared before tree_, which may refer to
  // it and is initialised in declaration order. A copied Extraction would keep referring to the
  // index of its source.
  std::optional<TreeIndex> owned_;
  const TreeIndex& tree_;
  std::vector<Symbol> symbols_;
  std::vector<Definition> definitions_;  // parallel to symbols_
  std::unordered_set<std::string> names_;
  std::vector<TSNode> export_statements_;
};

// The export tests need every export statement, so they run once all matches are read.
std::vector<Symbol> extract_ecmascript(TSNode root, std::string_view text, LangId lang,
                                       const std::vector<EcmaMatch>& matches, const TreeIndex* index) {
  using Kind = EcmaMatch::Kind;
  Extraction out(root, text, lang, index);
  for (const EcmaMatch& m : matches) {
    switch (m.kind) {
      case Kind::ExportStatement: out.add_export_statement(m.definition); break;
      case Kind::Function:
      case Kind::BoundFunction: out.push(m.name, m.definition, SymbolKind::Function, true); break;
      // For default exports the `name` field carries the function or class body, from which the
      // symbol kind is derived.
      case Kind::DefaultExport: out.push_default_export(m.name, m.definition); break;
      case Kind::Class: out.push(m.name, m.definition, SymbolKind::Class, true); break;
      case Kind::Method:
        // The class name becomes the scope; with the range test off and a scope set, neither test
        // in finish() marks a method exported.
        out.push(m.name, m.definition, SymbolKind::Method, false, to_symbol_text(node_text(m.class_name, text)));
        break;
      case Kind::Interface: out.push(m.name, m.definition, SymbolKind::Interface, true); break;
      case Kind::Enum: out.push(m.name, m.definition, SymbolKind::Enum, true); break;
      case Kind::TypeAlias: out.push(m.name, m.definition, SymbolKind::TypeAlias, true); break;
      case Kind::Variable: out.push_variable(m.name, m.definition); break;
    }
  }
  return out.finish();
}

}  // namespace

// The records hold nodes that point into the tree, so the tree must outlive them. Matches keep
// cursor order, which the duplicate check for variables relies on.
std::vector<EcmaMatch> ecmascript_query_matches(TSNode root, const CompiledQuery& query) {
  using Kind = EcmaMatch::Kind;
  std::vector<EcmaMatch> out;
  CaptureSlots<kSlotCount> slots(query, kCaptureNames);
  QueryRunner runner(query, root);
  TSQueryMatch match;
  while (runner.next(match)) {
    slots.load(match);
    // Stands outside the else-if chain, so recording an export statement does not rule out a
    // symbol from the same match. The name is left as an empty node, which the consumer does not
    // read for this kind.
    if (slots.has(kExportStmt)) out.push_back(EcmaMatch{Kind::ExportStatement, {}, slots[kExportStmt], {}});
    if (slots.has(kFnDef) && slots.has(kFnName)) {
      out.push_back(EcmaMatch{Kind::Function, slots[kFnName], slots[kFnDef], {}});
    } else if (slots.has(kArrowDef) && slots.has(kArrowName)) {
      out.push_back(EcmaMatch{Kind::BoundFunction, slots[kArrowName], slots[kArrowDef], {}});
    } else if (slots.has(kDefaultDef) && slots.has(kDefaultBody)) {
      out.push_back(EcmaMatch{Kind::DefaultExport, slots[kDefaultBody], slots[kDefaultDef], {}});
    } else if (slots.has(kClassDef) && slots.has(kClassName)) {
      out.push_back(EcmaMatch{Kind::Class, slots[kClassName], slots[kClassDef], {}});
    } else if (slots.has(kMethodClassName) && slots.has(kMethodName) && slots.has(kMethodDef)) {
      out.push_back(EcmaMatch{Kind::Method, slots[kMethodName], slots[kMethodDef], slots[kMethodClassName]});
    } else if (slots.has(kInterfaceDef) && slots.has(kInterfaceName)) {
      out.push_back(EcmaMatch{Kind::Interface, slots[kInterfaceName], slots[kInterfaceDef], {}});
    } else if (slots.has(kEnumDef) && slots.has(kEnumName)) {
      out.push_back(EcmaMatch{Kind::Enum, slots[kEnumName], slots[kEnumDef], {}});
    } else if (slots.has(kTypeAliasDef) && slots.has(kTypeAliasName)) {
      out.push_back(EcmaMatch{Kind::TypeAlias, slots[kTypeAliasName], slots[kTypeAliasDef], {}});
    } else if (slots.has(kVarDef) && slots.has(kVarName)) {
      out.push_back(EcmaMatch{Kind::Variable, slots[kVarName], slots[kVarDef], {}});
    }
  }
  return out;
}

// `matches` must come from the tree of `root`, and so must `index` unless it is null. A language
// other than JavaScript is handled as TypeScript.
std::vector<Symbol> ecmascript_symbols(TSNode root, std::string_view text, LangId lang,
                                       const std::vector<EcmaMatch>& matches, const TreeIndex* index) {
  return extract_ecmascript(root, text, lang == LangId::JavaScript ? LangId::JavaScript : LangId::TypeScript, matches,
                            index);
}

std::vector<Symbol> extract_typescript_symbols(TSNode root, std::string_view text, const CompiledQuery& query,
                                               const TreeIndex* index) {
  return extract_ecmascript(root, text, LangId::TypeScript, ecmascript_query_matches(root, query), index);
}

std::vector<Symbol> extract_javascript_symbols(TSNode root, std::string_view text, const CompiledQuery& query,
                                               const TreeIndex* index) {
  return extract_ecmascript(root, text, LangId::JavaScript, ecmascript_query_matches(root, query), index);
}

// The negation turns a stopped walk into true. Object methods in shorthand form are a different
// node kind, so `const o = { run() {} }` contains no function value and can still be a variable.
bool contains_function_value(TSNode node) {
  // The walk stops at the first function value below `node`.
  return !walk_tree(node, {}, [](TSNode n, const WalkPlace& at) {
    const std::string_view kind = ts_node_type(n);
    const bool function_value =
        kind == "function_expression" || kind == "generator_function" || kind == "arrow_function";
    // Depth 0 is `node` itself, which does not count even if it is a function.
    return at.depth > 0 && function_value ? Walk::Stop : Walk::Descend;
  });
}

}  // namespace qor::parser
