#include "extract/extract_lines.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "edit/primitives.h"
#include "extract/generate.h"
#include "extract/nodes.h"
#include "extract/walkers.h"
#include "support/text.h"

namespace qor::extract {
using parser::LangId;

namespace {

// A missing field gives the null node, whose kind reads as none.
std::string_view kind_of(TSNode node) { return ts_node_is_null(node) ? std::string_view() : ts_node_type(node); }

bool holds(TSNode node, std::uint32_t offset) {
  return ts_node_start_byte(node) <= offset && offset < ts_node_end_byte(node);
}

// Where a statement may stand and a declaration is a plain function of that scope: not a class
// body, where it would become a method.
bool holds_statements(TSNode node, LangId lang) {
  const std::string_view kind = kind_of(node);
  if (lang == LangId::Python)
    return kind == "module" || (kind == "block" && kind_of(ts_node_parent(node)) != "class_definition");
  return kind == "program" || kind == "statement_block";
}

// Where a run of whole statements stands as one block: a place of statements, or the statements
// after a switch case's label. Not a class body, nor the cases of a Python match.
bool holds_statement_run(TSNode node, LangId lang) {
  const std::string_view kind = kind_of(node);
  if (lang == LangId::Python) return holds_statements(node, lang) && kind_of(ts_node_parent(node)) != "match_statement";
  return holds_statements(node, lang) || kind == "switch_case" || kind == "switch_default";
}

// Whether the code of [start, end), blanks at its ends aside, is a run of whole statements of one
// block. A range that begins or ends inside a statement would leave half of it behind: an opened
// block closed by the new function's brace, or Python lines cut off from their header.
bool holds_whole_statements(std::string_view text, TSNode root, std::uint32_t start, std::uint32_t end, LangId lang) {
  const std::string_view code = text::trim_whitespace(text.substr(start, end - start));
  if (code.empty()) return true;
  const auto from = static_cast<std::uint32_t>(code.data() - text.data());
  const auto to = static_cast<std::uint32_t>(from + code.size());
  // The deepest node around the code, stopping above a node that is exactly the code: its parent
  // holds the run. A Python block has no delimiters of its own, so a block that is exactly the
  // code is the run's holder itself.
  TSNode holder = root;
  for (TSNode child = child_holding(holder, from); !ts_node_is_null(child); child = child_holding(holder, from)) {
    const std::uint32_t child_start = ts_node_start_byte(child), child_end = ts_node_end_byte(child);
    if (child_end < to) break;
    const bool exact = child_start == from && child_end == to;
    if (exact && !(lang == LangId::Python && kind_of(child) == "block")) break;
    holder = child;
    if (exact) break;
  }
  if (!holds_statement_run(holder, lang)) return false;
  // The children the code overlaps must lie inside it; a switch case's label is no statement.
  const TSNode label = detail::field(holder, "value");
  bool whole = true;
  TSTreeCursor cursor = ts_tree_cursor_new(holder);
  if (ts_tree_cursor_goto_first_child_for_byte(&cursor, from) >= 0) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_start_byte(child) >= to) break;
      if (ts_node_end_byte(child) <= from) continue;
      whole = ts_node_start_byte(child) >= from && ts_node_end_byte(child) <= to && ts_node_is_named(child) &&
              !detail::same_node(child, label);
    } while (whole && ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return whole;
}

}  // namespace

const std::vector<std::string_view>& anchor_kinds(LangId lang) {
  static const std::vector<std::string_view> python = {"function_definition"};
  static const std::vector<std::string_view> script = {"function_declaration", "method_definition", "arrow_function",
                                                       "lexical_declaration"};
  return lang == LangId::Python ? python : script;
}

std::optional<TSNode> find_anchor(TSNode node, std::uint32_t offset, const std::vector<std::string_view>& kinds) {
  std::optional<TSNode> found;
  // One child at most holds the offset: the search is one descent.
  while (!ts_node_is_null(node) && holds(node, offset)) {
    if (std::find(kinds.begin(), kinds.end(), kind_of(node)) != kinds.end()) found = node;
    node = child_holding(node, offset);
  }
  return found;
}

TSNode landing_statement(TSNode anchor, LangId lang) {
  TSNode node = anchor;
  for (TSNode parent = ts_node_parent(node); !ts_node_is_null(parent); parent = ts_node_parent(node)) {
    if (holds_statements(parent, lang)) break;
    node = parent;
  }
  return node;
}

std::string assemble(std::string_view text, std::size_t insert_at, std::size_t start, std::size_t end,
                     std::string_view function_text, std::string_view call_text, std::string_view eol) {
  std::string out;
  out.reserve(text.size() + function_text.size() + call_text.size() + 3 * eol.size());
  out.append(text.substr(0, insert_at));
  out.append(function_text);
  out.append(eol);
  out.append(eol);
  out.append(text.substr(insert_at, start - insert_at));
  out.append(call_text);
  out.append(eol);
  out.append(text.substr(end));
  return out;
}

tl::expected<Extraction, Refused> extract_lines(std::string_view text, const TSTree* tree, LangId lang,
                                                std::uint32_t start_line, std::uint32_t end_line,
                                                std::string_view name) {
  const bool python = lang == LangId::Python;
  const auto start = static_cast<std::uint32_t>(edit::line_col_to_offset(text, start_line - 1, 0));
  const auto end = static_cast<std::uint32_t>(edit::line_col_to_offset(text, end_line - 1, 0));
  const auto refused = [](std::string code, std::string message) {
    return tl::unexpected(Refused{std::move(code), std::move(message), nullptr});
  };
  if (start >= text.size()) return refused("invalid_request", fmt::format("start_line {} is beyond end of file", start_line));
  if (!holds_whole_statements(text, ts_tree_root_node(tree), start, end, lang)) {
    return refused("invalid_request",
                   fmt::format("the range start_line {} to end_line {} (end_line not included) starts or ends inside "
                               "a statement; select whole statements of one block",
                               start_line, end_line));
  }

  Extraction out;
  const FreeVariables free = detect_free_variables(text, tree, start, end, lang);
  if (free.has_this_or_self) {
    const std::string_view receiver = python ? "self" : "this";
    // The new function is a plain function; both ways out are open to the agent with this system's
    // own commands.
    return refused("this_reference_in_range",
                   fmt::format("selected range contains '{0}' reference, and the new function cannot be a method. Read "
                               "what the lines need from {0} into variables before the range (they become "
                               "parameters), or write the method with add_member and replace the lines with its call.",
                               receiver));
  }
  out.parameters = free.parameters;

  const TSNode root = ts_tree_root_node(tree);
  const std::optional<TSNode> anchor = find_anchor(root, start, anchor_kinds(lang));
  // Lines at the top level stay in scope to the file's end: a name they set and later lines read
  // must come back from the call as well.
  const std::uint32_t scope_end = anchor ? ts_node_end_byte(*anchor) : static_cast<std::uint32_t>(text.size());
  out.returns = detect_return_value(text, tree, start, end, scope_end, lang);

  if (auto why = control_flow_obstacle(text, tree, start, end, lang)) return refused("invalid_request", *why);
  if (out.returns.kind != ReturnKind::Kind::Expression) {
    const auto results = bound_names_read_after(text, tree, start, end, scope_end, lang);
    if (results.size() > 1) {
      return refused("invalid_request",
                     fmt::format("the range sets {}, which later lines read; one call can give back only one value",
                                 fmt::join(results, ", ")));
    }
    if (results.size() == 1 &&
        (out.returns.kind != ReturnKind::Kind::Variable || out.returns.text != results[0])) {
      return refused("invalid_request",
                     fmt::format("the range binds {}, which later lines read, in a way the call cannot give back",
                                 results[0]));
    }
  }

  const edit::IndentStyle style = edit::detect_indent_style(text, lang);
  const std::string call_indent(leading_whitespace(text.substr(start)));
  std::size_t insert_at = start;
  std::string base_indent = call_indent;
  if (anchor) {
    insert_at = edit::line_start(text, ts_node_start_byte(landing_statement(*anchor, lang)));
    base_indent = std::string(leading_whitespace(text.substr(insert_at)));
  }
  if (name_in_use(text, tree, static_cast<std::uint32_t>(insert_at), name, lang))
    return refused("invalid_request", fmt::format("'{}' is already used where the new function would go", name));

  std::string_view body = text.substr(start, end - start);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string function_text = generate_function(name, out.parameters, out.returns, body, base_indent, lang, style);
  const std::string call_text = generate_call(name, out.parameters, out.returns, call_indent, lang);
  // A file whose lines end in CRLF gets them on every new line too.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  if (crlf) function_text = edit::with_crlf(function_text);
  out.text = assemble(text, insert_at, start, end, function_text, call_text, crlf ? "\r\n" : "\n");
  return out;
}

}  // namespace qor::extract
