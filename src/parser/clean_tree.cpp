#include "parser/clean_tree.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "parser/tree_walk.h"

namespace qor::parser {

namespace {

// The Python nodes that hold statements or clauses; everything else is a simple statement or an
// expression, where no indentation counts.
constexpr std::array<std::string_view, 16> kPythonCompounds = {
    "module",          "block",         "if_statement",       "elif_clause",        "else_clause",
    "for_statement",   "while_statement", "try_statement",    "except_clause",      "finally_clause",
    "with_statement",  "match_statement", "case_clause",      "function_definition", "class_definition",
    "decorated_definition"};

// What must stand at its statement's own indentation when it begins a line.
bool is_clause_of(TSNode child, TSNode statement) {
  const std::string_view kind = ts_node_type(child);
  if (kind == "elif_clause" || kind == "else_clause" || kind == "except_clause" || kind == "finally_clause")
    return true;
  return std::string_view(ts_node_type(statement)) == "decorated_definition" && kind != "comment";
}

bool is_compound(TSNode node) {
  return std::find(kPythonCompounds.begin(), kPythonCompounds.end(), std::string_view(ts_node_type(node))) !=
         kPythonCompounds.end();
}

// The blanks before `offset` on its line when nothing else precedes it there and the line does not
// continue the one before it (a backslash at that line's end); none otherwise.
std::optional<std::string_view> line_indent(std::string_view text, std::uint32_t offset) {
  std::size_t start = std::min<std::size_t>(offset, text.size());
  for (; start > 0 && text[start - 1] != '\n'; --start) {
    const char c = text[start - 1];
    if (c != ' ' && c != '\t' && c != '\f') return std::nullopt;
  }
  std::size_t prev_end = start > 0 ? start - 1 : 0;  // at the "\n" that ends the line before
  if (prev_end > 0 && text[prev_end - 1] == '\r') --prev_end;
  if (prev_end > 0 && text[prev_end - 1] == '\\') return std::nullopt;
  return text.substr(start, offset - start);
}

// Calls `visit` with each named child of `node`, in order, with a cursor: asking for the i-th
// child walks from the first, which would cost the square of a module's statements.
template <class Visit>
void for_each_named_child(TSNode node, Visit&& visit) {
  WalkOptions children;
  children.max_depth = 2;
  walk_tree(node, children, [&](TSNode child, const WalkPlace& at) {
    if (at.depth == 0) return Walk::Descend;
    if (ts_node_is_named(child)) visit(child);
    return Walk::SkipChildren;
  });
}

// A suite (the module or a block): every statement that begins a line shares one indentation,
// none at all in the module, and a block holds a statement.
bool suite_is_aligned(TSNode suite, std::string_view text) {
  const bool module = std::string_view(ts_node_type(suite)) == "module";
  std::optional<std::string_view> shared;
  bool any = false, aligned = true;
  for_each_named_child(suite, [&](TSNode child) {
    if (!aligned || std::string_view(ts_node_type(child)) == "comment") return;
    any = true;
    const std::optional<std::string_view> indent = line_indent(text, ts_node_start_byte(child));
    if (!indent) return;
    if (!shared) shared = module ? std::string_view() : *indent;
    aligned = *indent == *shared;
  });
  return aligned && (module || any);
}

// A compound statement's clauses (`elif`, `else`, `except`, `finally`; a decorated definition's
// decorators and definition) that begin a line stand at the statement's own indentation.
bool clauses_are_aligned(TSNode statement, std::string_view text) {
  const std::optional<std::string_view> own = line_indent(text, ts_node_start_byte(statement));
  if (!own) return true;
  bool aligned = true;
  for_each_named_child(statement, [&](TSNode child) {
    if (!aligned || !is_clause_of(child, statement)) return;
    const std::optional<std::string_view> indent = line_indent(text, ts_node_start_byte(child));
    aligned = !indent || *indent == *own;
  });
  return aligned;
}

bool python_indentation_is_clean(TSNode root, std::string_view text) {
  bool clean = true;
  walk_tree(root, {}, [&](TSNode node, const WalkPlace&) {
    if (!is_compound(node)) return Walk::SkipChildren;
    const std::string_view kind = ts_node_type(node);
    clean = kind == "module" || kind == "block" ? suite_is_aligned(node, text) : clauses_are_aligned(node, text);
    return clean ? Walk::Descend : Walk::Stop;
  });
  return clean;
}

}  // namespace

bool tree_is_clean(TSNode root, std::string_view text, LangId lang) {
  if (ts_node_has_error(root)) return false;
  return lang != LangId::Python || python_indentation_is_clean(root, text);
}

}  // namespace qor::parser
