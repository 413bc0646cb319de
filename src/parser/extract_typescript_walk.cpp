/*
 * Rebuilds the symbol query's matches from nodes that a caller visits in pre-order. `visit`
 * recognises the root of a pattern by its kind, looks into its children at once and queues what it
 * finds on `pending_`, keyed by the node at which the match is to be reported. Later visits move
 * those entries to `matches_` as their nodes arrive, which gives the result its order. A tree
 * shape that leaves the order uncertain sets `irregular_`, after which visits do nothing and
 * `take` answers nothing. The child lists sit in the buffers of `level_`, which the pattern
 * methods share and refill for each root.
 */
#include "parser/extract_typescript_walk.h"

#include <algorithm>
#include <cstring>

#include "parser/languages.h"

namespace qor::parser {

// The node kinds and fields the symbol query names, as the grammar numbers them.
struct EcmaSymbolWalk::Kinds {
  TSSymbol function_declaration, identifier, lexical_declaration, variable_declarator, arrow_function,
      function_expression, generator_function, export_statement, class_value, class_declaration, class_name,
      class_body, method_definition, field_definition, property_identifier, interface_declaration, enum_declaration,
      type_alias_declaration, type_identifier;
  TSFieldId name, value, body, field_name;
  // When false, the three kinds for interfaces, enums and type aliases are 0, so `visit` tests
  // this flag before comparing a node with them.
  bool types;  // interfaces, enums and type aliases are symbols (TypeScript, TSX)
};

namespace {

// Deeper trees go to the query: past a few thousand enclosing declarations its cursor runs out
// of the capture lists it keeps per in-progress match and starts dropping matches.
constexpr std::uint32_t kWalkDeepest = 4096;

EcmaSymbolWalk::Kinds walk_kinds_of(LangId lang) {
  const TSLanguage* grammar = grammar_for_lang(lang);
  auto symbol = [&](const char* name) {
    // The last argument asks for named nodes: the keyword token `class` has the same text as the
    // class expression node and must not be taken for it.
    return ts_language_symbol_for_name(grammar, name, static_cast<std::uint32_t>(std::strlen(name)), true);
  };
  auto field = [&](const char* name) {
    return ts_language_field_id_for_name(grammar, name, static_cast<std::uint32_t>(std::strlen(name)));
  };
  const bool types = lang != LangId::JavaScript;
  // The values are positional and neighbours share a type, so the order here must follow the
  // declaration of `Kinds`; the compiler would not notice a swap.
  return EcmaSymbolWalk::Kinds{symbol("function_declaration"),
               symbol("identifier"),
               symbol("lexical_declaration"),
               symbol("variable_declarator"),
               symbol("arrow_function"),
               symbol("function_expression"),
               symbol("generator_function"),
               symbol("export_statement"),
               symbol("class"),
               symbol("class_declaration"),
               symbol(types ? "type_identifier" : "identifier"),
               symbol("class_body"),
               symbol("method_definition"),
               symbol(types ? "public_field_definition" : "field_definition"),
               symbol("property_identifier"),
               types ? symbol("interface_declaration") : TSSymbol{0},
               types ? symbol("enum_declaration") : TSSymbol{0},
               types ? symbol("type_alias_declaration") : TSSymbol{0},
               symbol("type_identifier"),
               field("name"),
               field("value"),
               field("body"),
               field(types ? "name" : "property"),
               types};
}

const EcmaSymbolWalk::Kinds& walk_kinds_for(LangId lang) {
  // Function-local statics are filled once, even with several threads, and live until the program
  // ends, so a walk can keep a plain reference to its set.
  static const EcmaSymbolWalk::Kinds typescript = walk_kinds_of(LangId::TypeScript);
  static const EcmaSymbolWalk::Kinds tsx = walk_kinds_of(LangId::Tsx);
  static const EcmaSymbolWalk::Kinds javascript = walk_kinds_of(LangId::JavaScript);
  return lang == LangId::JavaScript ? javascript : lang == LangId::Tsx ? tsx : typescript;
}

}  // namespace

EcmaSymbolWalk::EcmaSymbolWalk(LangId lang) : kinds_(walk_kinds_for(lang)) {}

EcmaSymbolWalk::~EcmaSymbolWalk() {
  if (has_cursor_) ts_tree_cursor_delete(&cursor_);
}

void EcmaSymbolWalk::visit(TSNode node, std::uint32_t depth) {
  if (irregular_) return;
  if (depth >= kWalkDeepest) {
    irregular_ = true;
    return;
  }
  // Done before the node's own kind is looked at: a match waiting for this node comes ahead of
  // those the node starts. In `class A { m() { const x = 1; } n() {} }` the stack holds n below m
  // below A; x is pushed above n while the body of m is visited, and is gone again before n is
  // reached.
  while (!pending_.empty() && pending_.back().at.id == node.id) {
    matches_.push_back(pending_.back().match);
    pending_.pop_back();
  }
  const TSSymbol symbol = ts_node_symbol(node);
  const Kinds& k = kinds_;
  if (symbol == k.function_declaration) {
    named(node, EcmaMatch::Kind::Function, k.identifier);
  } else if (symbol == k.lexical_declaration) {
    lexical_declaration(node);
  } else if (symbol == k.export_statement) {
    export_statement(node);
  } else if (symbol == k.class_declaration) {
    class_declaration(node);
  } else if (k.types) {
    if (symbol == k.interface_declaration) {
      named(node, EcmaMatch::Kind::Interface, k.type_identifier);
    } else if (symbol == k.enum_declaration) {
      named(node, EcmaMatch::Kind::Enum, k.identifier);
    } else if (symbol == k.type_alias_declaration) {
      named(node, EcmaMatch::Kind::TypeAlias, k.type_identifier);
    }
  }
}

std::optional<std::vector<EcmaMatch>> EcmaSymbolWalk::take() {
  // A match never reached means a node the walk did not see: the query decides.
  if (irregular_ || !pending_.empty()) return std::nullopt;
  // Moves the list out, so the result can be taken once.
  return std::move(matches_);
}

// Copies the direct children, tokens included, with their field ids. Since nothing keeps reading
// the cursor afterwards, one cursor serves nested calls; `out` must be a different buffer from the
// list the caller is looping over.
void EcmaSymbolWalk::children(TSNode parent, std::vector<Child>& out) {
  out.clear();
  if (has_cursor_) {
    ts_tree_cursor_reset(&cursor_, parent);
  } else {
    cursor_ = ts_tree_cursor_new(parent);
    has_cursor_ = true;
  }
  if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
  do {
    const TSNode child = ts_tree_cursor_current_node(&cursor_);
    out.push_back(Child{child, ts_node_symbol(child), ts_tree_cursor_current_field_id(&cursor_)});
  } while (ts_tree_cursor_goto_next_sibling(&cursor_));
}

// The query matches a field's child by the first child holding the field: when that one has
// another kind, the match fails. With one such child that is all there is to it.
int EcmaSymbolWalk::field_child(const std::vector<Child>& of, std::size_t from, TSFieldId field) {
  // -1 stands both for an absent field and for a doubled one, so a caller that would carry on
  // without the field has to check `irregular_` first.
  int found = -1;
  for (std::size_t i = from; i < of.size(); ++i) {
    if (of[i].field != field) continue;
    if (found >= 0) {
      irregular_ = true;
      return -1;
    }
    found = static_cast<int>(i);
  }
  return found;
}

void EcmaSymbolWalk::expect(std::vector<Pending>& found) {
  // Found in pre-order; the walk reaches them after everything already expected above them.
  for (auto it = found.rbegin(); it != found.rend(); ++it) pending_.push_back(*it);
  // Emptied for the next root. A pattern method that returns early on an irregular tree may leave
  // entries behind, which no longer matter because `visit` stops working.
  found.clear();
}

void EcmaSymbolWalk::named(TSNode root, EcmaMatch::Kind kind, TSSymbol name_symbol) {
  std::vector<Child>& kids = level_[0];
  children(root, kids);
  const int name = field_child(kids, 0, kinds_.name);
  if (name < 0 || kids[name].symbol != name_symbol) return;
  found_.push_back(Pending{kids[name].node, EcmaMatch{kind, kids[name].node, root, {}}});
  expect(found_);
}

// `const a = 1, f = () => 2` queues Variable a, Variable f and BoundFunction f, in that order. A
// function value thus gives two matches, and each match has the whole declaration as its
// definition, not its own declarator.
void EcmaSymbolWalk::lexical_declaration(TSNode root) {
  const Kinds& k = kinds_;
  std::vector<Child>& declarators = level_[0];
  std::vector<Child>& parts = level_[1];
  children(root, declarators);
  for (const Child& declarator : declarators) {
    if (declarator.symbol != k.variable_declarator) continue;
    children(declarator.node, parts);
    const int name = field_child(parts, 0, k.name);
    if (irregular_) return;
    // A destructuring pattern also sits in the name field but is no identifier, so it gives no
    // match; the following declarators are still read.
    if (name < 0 || parts[name].symbol != k.identifier) continue;
    const TSNode name_node = parts[name].node;
    found_.push_back(Pending{name_node, EcmaMatch{EcmaMatch::Kind::Variable, name_node, root, {}}});
    // The search starts after the name because the pattern expects the value behind it.
    const int value = field_child(parts, static_cast<std::size_t>(name) + 1, k.value);
    if (irregular_) return;
    if (value < 0) continue;
    const TSSymbol v = parts[value].symbol;
    if (v == k.arrow_function || v == k.function_expression || v == k.generator_function) {
      found_.push_back(Pending{parts[value].node, EcmaMatch{EcmaMatch::Kind::BoundFunction, name_node, root, {}}});
    }
  }
  expect(found_);
}

void EcmaSymbolWalk::export_statement(TSNode root) {
  const Kinds& k = kinds_;
  // The statement alone is a match, complete as soon as it is reached.
  matches_.push_back(EcmaMatch{EcmaMatch::Kind::ExportStatement, {}, root, {}});
  std::vector<Child>& kids = level_[0];
  children(root, kids);
  const int value = field_child(kids, 0, k.value);
  if (value < 0) return;
  const TSSymbol v = kids[value].symbol;
  // `export default function () {}` adds a DefaultExport whose name is the value node itself.
  // Other values, such as an identifier or an arrow function, leave just the statement's match.
  if (v == k.function_expression || v == k.generator_function || v == k.class_value) {
    found_.push_back(Pending{kids[value].node, EcmaMatch{EcmaMatch::Kind::DefaultExport, kids[value].node, root, {}}});
    expect(found_);
  }
}

void EcmaSymbolWalk::class_declaration(TSNode root) {
  const Kinds& k = kinds_;
  std::vector<Child>& kids = level_[0];
  std::vector<Child>& members = level_[1];
  std::vector<Child>& parts = level_[2];
  children(root, kids);
  const int name = field_child(kids, 0, k.name);
  if (name < 0 || kids[name].symbol != k.class_name) return;
  const TSNode class_name = kids[name].node;
  found_.push_back(Pending{class_name, EcmaMatch{EcmaMatch::Kind::Class, class_name, root, {}}});
  // The class is already queued by its name, so a body that is absent or of another kind costs
  // only the methods.
  const int body = field_child(kids, static_cast<std::size_t>(name) + 1, k.body);
  if (irregular_) return;
  if (body >= 0 && kids[body].symbol == k.class_body) {
    children(kids[body].node, members);
    for (const Child& member : members) {
      const bool field = member.symbol == k.field_definition;
      if (!field && member.symbol != k.method_definition) continue;
      children(member.node, parts);
      const int method = field_child(parts, 0, field ? k.field_name : k.name);
      if (irregular_) return;
      // Private (`#m`), computed and string names have other node kinds and are passed over.
      if (method < 0 || parts[method].symbol != k.property_identifier) continue;
      if (field) {
        // A field is a method when its value is a function.
        const int value = field_child(parts, static_cast<std::size_t>(method) + 1, k.value);
        if (irregular_) return;
        if (value < 0) continue;
        const TSSymbol v = parts[value].symbol;
        if (v != k.arrow_function && v != k.function_expression && v != k.generator_function) continue;
      }
      // The definition is the whole member, and the class name goes along so that the reader of
      // the match need not climb back up the tree.
      found_.push_back(Pending{parts[method].node,
                               EcmaMatch{EcmaMatch::Kind::Method, parts[method].node, member.node, class_name}});
    }
  }
  expect(found_);
}

}  // namespace qor::parser
