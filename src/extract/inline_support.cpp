/*
 * Rewrites a function body with a call's arguments in place of its parameters, and gathers facts
 * that tell whether that keeps the meaning. Substitution and use counting share one walk,
 * for_each_use, so a parameter's count is the number of places its argument would be copied to.
 * That walk keeps a stack of the levels it is inside and passes over names that a level declares
 * again. The remaining checks look for effects in an argument, names declared by both body and
 * caller, and the number of returns. Body text is parsed afresh by each function that takes it,
 * and nothing is kept between calls.
 */
#include "extract/inline_support.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "extract/binders.h"
#include "extract/nodes.h"
#include "extract/walkers.h"
#include "parser/file_parser.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::extract {

using detail::field;
using detail::is_kind;
using detail::kind_of;
using detail::same_node;
using parser::LangId;
using parser::Walk;

namespace {

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

// None when the grammar's ABI is unsupported or the parser does not take the grammar. Callers turn
// that into a plain result, not an error: substitute_params returns the body as it was,
// parameter_uses zero counts, detect_scope_conflicts an empty list.
std::optional<ParserPtr> parser_for(LangId lang) {
  const TSLanguage* grammar = parser::grammar_for_lang(lang);
  if (!parser::grammar_abi_supported(grammar)) return std::nullopt;
  ParserPtr parser(ts_parser_new(), &ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
  return parser;
}

bool is_block(TSNode node, LangId lang) {
  return is_kind(node, lang == LangId::Python ? "block" : "statement_block");
}

// Kinds that hold together without brackets. Leaving a kind out only adds a pair of parentheses,
// while listing one that binds loosely, such as a binary expression, would change what the result
// computes.
constexpr std::array<std::string_view, 19> kPythonPrimaries = {
    "identifier", "integer",    "float",         "string",     "concatenated_string",
    "true",       "false",      "none",          "call",       "attribute",
    "subscript",  "parenthesized_expression",    "list",       "tuple",
    "dictionary", "set",        "list_comprehension", "dictionary_comprehension", "set_comprehension"};
// An object literal is not listed and so gets parentheses, which it needs at the start of a
// statement, where a brace opens a block.
constexpr std::array<std::string_view, 16> kJsPrimaries = {
    "identifier",        "number", "string", "template_string", "true",  "false", "null", "undefined",
    "this",              "super",  "regex",  "call_expression", "array", "member_expression",
    "subscript_expression", "parenthesized_expression"};

// Whether an argument text reads as one primary expression, so it can stand wherever the
// parameter stood without changing how the surrounding operators bind.
bool is_primary_expression(TSParser* parser, std::string_view text, LangId lang) {
  // Trimmed first, because the check on the expression's extent below compares byte offsets with
  // this exact text.
  std::string_view trimmed = text::trim_whitespace(text);
  if (trimmed.empty()) return false;
  parser::Tree tree = parser::parse_text(parser, trimmed);
  if (!tree || ts_node_has_error(tree.root())) return false;
  TSNode root = tree.root();
  if (ts_node_named_child_count(root) != 1) return false;
  TSNode statement = ts_node_named_child(root, 0);
  // A Python `a, b` without brackets is one statement with two children, so it fails here and is
  // later put in parentheses.
  if (!is_kind(statement, "expression_statement") || ts_node_named_child_count(statement) != 1) return false;
  TSNode expression = ts_node_named_child(statement, 0);
  // The expression has to cover the whole text. `a;` parses without error, but its expression ends
  // at byte 1 of 2, and copying the semicolon into a larger expression would break it.
  if (ts_node_start_byte(expression) != 0 || ts_node_end_byte(expression) != trimmed.size()) return false;
  std::string_view kind = kind_of(expression);
  if (lang == LangId::Python)
    return std::find(kPythonPrimaries.begin(), kPythonPrimaries.end(), kind) != kPythonPrimaries.end();
  return std::find(kJsPrimaries.begin(), kJsPrimaries.end(), kind) != kJsPrimaries.end();
}

// Positions where any expression may stand as it is: a lone argument, or inside brackets.
bool delimits_alone(TSNode parent) {
  // With `x + y` for `a`, `f(a)` can become `f(x + y)`, while `a * 2` has to become `(x + y) * 2`.
  std::string_view kind = kind_of(parent);
  return kind == "arguments" || kind == "argument_list" || kind == "parenthesized_expression";
}

// The parameter names that the level of `scope` declares again: not below a nested block or
// function, but anywhere on the level, also after a use.
std::vector<std::string> shadowing_names(TSNode scope, std::string_view body, const ParameterMap& parameters,
                                         LangId lang) {
  // A name bound twice on the level is listed twice. That does no harm, since for_each_use adds
  // and later subtracts the same list.
  std::vector<std::string> names;
  auto add_bound = [&](TSNode target) {
    if (ts_node_is_null(target)) return;
    detail::for_each_bound_name(target, [&](TSNode name) {
      std::string text(node_text(body, name));
      if (parameters.count(text)) names.push_back(std::move(text));
    });
  };
  parser::walk_tree(scope, {}, [&](TSNode n, const parser::WalkPlace&) {
    // The scope itself may be a block, so it is exempt from the test that stops at blocks;
    // otherwise the walk would end at once.
    if (!same_node(n, scope) && (is_function_node(n, lang) || is_block(n, lang))) return Walk::SkipChildren;
    std::string_view kind = kind_of(n);
    if (lang == LangId::Python && (kind == "assignment" || kind == "for_statement")) {
      add_bound(field(n, "left"));
    } else if (kind == "catch_clause") {
      add_bound(field(n, "parameter"));
    } else if (kind == "for_in_statement" || kind == "for_of_statement") {
      add_bound(field(n, "left"));
    } else if (kind == "variable_declarator") {
      add_bound(field(n, "name"));
    }
    return Walk::Descend;
  });
  return names;
}

// Whether an identifier is written to or names something rather than reading the parameter.
bool names_rather_than_reads(TSNode node, TSNode parent) {
  // In a Python call `f(a=a)` the first `a` is the keyword's name and stays, and the second is a
  // read: with 5 for `a` the result is `f(a=5)`.
  for (std::string_view name : {"name", "pattern", "parameter"})
    if (same_node(field(parent, name), node)) return true;
  std::string_view kind = kind_of(parent);
  if (kind == "assignment" || kind == "for_statement" || kind == "for_in_statement" || kind == "for_of_statement")
    return same_node(field(parent, "left"), node);
  return false;
}

// A half-open byte range of the original body. The replacement is not owned: it points into the
// parameter map or into one of substitute_params' two local maps, which have to outlive the edits.
struct Edit {
  std::uint32_t start;
  std::uint32_t end;
  const std::string* replacement;
};

}  // namespace

namespace {

// Calls `use(node, parent)` for every identifier of the body that reads or writes one of the
// parameters where substitute_params replaces it, and `nested(name)` for each such name met
// inside a nested function that does not bind it itself.
template <class Use, class Nested>
void for_each_use(TSNode root, std::string_view body, const ParameterMap& parameters, LangId lang, Use&& use,
                  Nested&& nested) {
  // A count rather than a flag, because levels nest: with `a` declared on two of them it stands at
  // 2, drops to 1 on leaving the inner one, and `a` is still shadowed.
  std::unordered_map<std::string, int> shadowed;  // name -> scopes on the path that declare it
  std::vector<std::pair<TSNode, std::vector<std::string>>> scopes;
  parser::walk_tree(
      root, {},
      [&](TSNode n, const parser::WalkPlace& at) {
        const TSNode parent = at.parent;
        if (!same_node(n, root) && is_function_node(n, lang)) {
          NameSet own;
          collect_parameters(n, body, lang, own);
          // The inner walk starts afresh at the function node, so it is handed that node's parent,
          // which it could not know by itself.
          const parser::WalkOptions from_here{.span = std::nullopt, .start_parent = parent};
          parser::walk_tree(n, from_here, [&](TSNode inner, const parser::WalkPlace& inner_at) {
            const TSNode inner_parent = inner_at.parent;
            std::string_view kind = kind_of(inner);
            if (kind != "identifier" && kind != "shorthand_property_identifier") return Walk::Descend;
            if (detail::is_member_property_of(inner, inner_parent, lang)) return Walk::Descend;
            std::string name(node_text(body, inner));
            if (parameters.count(name) && !own.count(name)) nested(name);
            return Walk::Descend;
          });
          // The function's text is never passed to `use`, so substitution leaves it untouched. A
          // parameter read there is only reported through `nested`, and the caller has to act on
          // that.
          return Walk::SkipChildren;
        }
        // The root is a level too, although it is not a block. Its names are counted before its
        // children are visited, so in `f(a); let a = 1` the earlier `a` is already shadowed.
        if (same_node(n, root) || is_block(n, lang)) {
          auto names = shadowing_names(n, body, parameters, lang);
          for (const auto& name : names) ++shadowed[name];
          scopes.emplace_back(n, std::move(names));
        }
        const bool shorthand = is_kind(n, "shorthand_property_identifier");
        if ((!shorthand && !is_kind(n, "identifier")) || ts_node_is_null(parent)) return Walk::Descend;
        if (detail::is_member_property_of(n, parent, lang) || names_rather_than_reads(n, parent)) return Walk::Descend;
        std::string name(node_text(body, n));
        if (!parameters.count(name) || shadowed[name] > 0) return Walk::Descend;
        use(n, parent);
        return Walk::Descend;
      },
      [&](TSNode n) {
        // Runs for nodes that opened no level as well, so only the node on top of the stack takes
        // its names back.
        if (scopes.empty() || !same_node(scopes.back().first, n)) return;
        for (const auto& name : scopes.back().second) --shadowed[name];
        scopes.pop_back();
      });
}

// The parameters the body rebinds outside nested functions: assignment targets, updated names and
// loop variables that no declaration introduces.
void collect_rebound(TSNode root, std::string_view body, LangId lang, const std::function<void(std::string)>& rebound) {
  // Goes by syntax alone and reports names that are not parameters too; parameter_uses filters
  // them out.
  auto bound = [&](TSNode target) {
    if (ts_node_is_null(target)) return;
    detail::for_each_bound_name(target, [&](TSNode name) { rebound(std::string(node_text(body, name))); });
  };
  parser::walk_tree(root, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (!same_node(n, root) && is_function_node(n, lang)) return Walk::SkipChildren;
    std::string_view kind = kind_of(n);
    // Python has no declarations, so a plain assignment or a loop variable already rebinds the
    // name.
    if (lang == LangId::Python) {
      if (kind == "assignment" || kind == "augmented_assignment" || kind == "for_statement") bound(field(n, "left"));
      if (kind == "named_expression") bound(field(n, "name"));
    } else {
      if (kind == "assignment_expression" || kind == "augmented_assignment_expression") bound(field(n, "left"));
      if (kind == "update_expression") bound(field(n, "argument"));
      // Without a `kind` the loop writes to an existing variable, as in `for (a of xs)`; `for
      // (const a of xs)` declares a new one and does not count.
      if ((kind == "for_in_statement") && ts_node_is_null(field(n, "kind"))) bound(field(n, "left"));
    }
    return Walk::Descend;
  });
}

}  // namespace

// Arguments go in with a single pass over the original body, and inserted text is not searched
// again: with `b` for `a` and `a` for `b`, `a - b` becomes `b - a`. An assignment such as `a += 1`
// has its target replaced as well, and nested functions keep the old name, so parameter_uses has
// to be consulted before the result is used.
std::string substitute_params(std::string_view body, const ParameterMap& parameters, LangId lang) {
  if (parameters.empty()) return std::string(body);
  auto parser = parser_for(lang);
  if (!parser) return std::string(body);
  parser::Tree tree = parser::parse_text(parser->get(), body);
  if (!tree) return std::string(body);

  std::unordered_map<std::string, std::string> wrapped;
  // Filled completely before the walk, since the edits keep pointers to these strings.
  for (const auto& [name, argument] : parameters)
    if (!is_primary_expression(parser->get(), argument, lang)) wrapped.emplace(name, "(" + argument + ")");

  // Shorthand properties need their key kept: `{a}` becomes `{a: <argument>}`.
  std::unordered_map<std::string, std::string> keyed;
  std::vector<Edit> edits;
  for_each_use(
      tree.root(), body, parameters, lang,
      [&](TSNode n, TSNode parent) {
        std::string name(node_text(body, n));
        const std::string& argument = parameters.at(name);
        const std::string* text = &argument;
        if (is_kind(n, "shorthand_property_identifier")) {
          // Built once per name and shared by its edits. The map may still grow while edits point
          // into it, because an unordered_map keeps its elements in place when it rehashes. The
          // argument needs no parentheses here, as a comma or the closing brace ends it.
          auto [it, added] = keyed.try_emplace(name);
          if (added) it->second = name + ": " + argument;
          text = &it->second;
        } else if (auto paren = wrapped.find(name); paren != wrapped.end() && !delimits_alone(parent)) {
          text = &paren->second;
        }
        edits.push_back({ts_node_start_byte(n), ts_node_end_byte(n), text});
      },
      [](const std::string&) {});

  // From the end backwards, so the offsets of the edits still to apply stay valid.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  std::string out(body);
  for (const Edit& edit : edits) out.replace(edit.start, edit.end - edit.start, *edit.replacement);
  return out;
}

ParameterUses parameter_uses(std::string_view body, const ParameterMap& parameters, LangId lang) {
  ParameterUses uses;
  // Each parameter gets an entry up front, so one the body never mentions shows a count of 0
  // instead of being absent.
  for (const auto& entry : parameters) uses[entry.first];
  auto parser = parser_for(lang);
  if (!parser) return uses;
  parser::Tree tree = parser::parse_text(parser->get(), body);
  if (!tree) return uses;
  // A count of 2 means the argument's text would stand in two places and be evaluated at each,
  // which matters when it has effects.
  for_each_use(
      tree.root(), body, parameters, lang,
      [&](TSNode n, TSNode) { ++uses[std::string(node_text(body, n))].count; },
      [&](const std::string& name) { uses[name].in_nested_function = true; });
  collect_rebound(tree.root(), body, lang, [&](std::string name) {
    if (auto it = uses.find(name); it != uses.end()) it->second.assigned = true;
  });
  return uses;
}

// Judges by node kinds alone and stops at the first match. A function passed as an argument, such
// as `() => f()`, has no effects by this test, because creating it does not run its body.
bool has_effects(TSNode node, LangId lang) {
  bool found = false;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (is_function_node(n, lang)) return Walk::SkipChildren;
    std::string_view kind = kind_of(n);
    static constexpr std::array<std::string_view, 7> kJs = {
        "call_expression", "new_expression", "assignment_expression", "augmented_assignment_expression",
        "update_expression", "await_expression", "yield_expression"};
    static constexpr std::array<std::string_view, 6> kPython = {"call",           "assignment", "augmented_assignment",
                                                                "named_expression", "await",    "yield"};
    // Overwritten at every node visited, so the walk has to stop at the first hit or a later node
    // would reset it.
    found = lang == LangId::Python ? std::find(kPython.begin(), kPython.end(), kind) != kPython.end()
                                   : std::find(kJs.begin(), kJs.end(), kind) != kJs.end();
    return found ? Walk::Stop : Walk::Descend;
  });
  return found;
}

// Makes a parser for this one question, and answers false when there is none. substitute_params
// calls the inner overload instead, to use one parser for all arguments.
bool is_primary_expression(std::string_view text, LangId lang) {
  auto parser = parser_for(lang);
  return parser && is_primary_expression(parser->get(), text, lang);
}

std::vector<ScopeConflict> detect_scope_conflicts(std::string_view caller_source, const TSTree* caller_tree,
                                                  std::uint32_t call_offset, std::string_view body, LangId lang) {
  TSNode root = ts_tree_root_node(caller_tree);
  NameSet caller_names;
  // The range handed over is the whole enclosing function, not just the part before the call. For
  // a call outside any function the whole file is taken, and there are no parameters to add.
  if (auto f = find_enclosing_function(root, call_offset, lang)) {
    collect_declarations(*f, caller_source, ts_node_start_byte(*f), ts_node_end_byte(*f), lang, caller_names);
    collect_parameters(*f, caller_source, lang, caller_names);
  } else {
    collect_declarations(root, caller_source, ts_node_start_byte(root), ts_node_end_byte(root), lang, caller_names);
  }
  auto parser = parser_for(lang);
  if (!parser) return {};
  parser::Tree tree = parser::parse_text(parser->get(), body);
  if (!tree) return {};
  NameSet body_names;
  collect_declarations(tree.root(), body, 0, static_cast<std::uint32_t>(body.size()), lang, body_names);

  std::vector<ScopeConflict> conflicts;
  // A body that declares `total` in a caller that also has `total` gives the pair `total` and
  // `total_inlined`. The second name is not checked against names already in use.
  for (const std::string& name : body_names)
    if (caller_names.count(name)) conflicts.push_back({name, name + "_inlined"});
  // Sorted by name, so the result does not depend on the order in which the set yields its names.
  std::sort(conflicts.begin(), conflicts.end(),
            [](const ScopeConflict& a, const ScopeConflict& b) { return a.name < b.name; });
  return conflicts;
}

ReturnCount detect_multiple_returns(TSNode function_node, LangId lang) {
  // An arrow function with an expression body, such as `x => x * 2`, reports 0 although it yields
  // a value, because it has no return statement to count.
  if (lang != LangId::Python && is_kind(function_node, "arrow_function")) {
    TSNode body = field(function_node, "body");
    if (!ts_node_is_null(body) && !is_kind(body, "statement_block")) return {false, 0};
  }
  const std::size_t count = count_return_statements(function_node);
  // Counts statements, not paths: an `if` and an `else` that each return give 2, and so does a
  // return in a branch followed by a final one.
  return {count > 1, count};
}

std::size_t count_return_statements(TSNode node) {
  std::size_t count = 0;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    if (is_kind(n, "return_statement")) {
      ++count;
      return Walk::SkipChildren;
    }
    // The starting node has no parent in this walk, so a function handed in is entered even though
    // its own kind is in the list; the same kinds further down are skipped with their returns.
    if (!ts_node_is_null(parent)) {
      std::string_view kind = kind_of(n);
      if (kind == "arrow_function" || kind == "method_definition" || kind == "function_definition" ||
          kind == "function_declaration")
        return Walk::SkipChildren;
    }
    return Walk::Descend;
  });
  return count;
}

}  // namespace qor::extract
