#include "inspect/categories/dead_code/go_liveness.h"

#include "parser/extract.h"
#include "support/text.h"

namespace qor::inspect::scanners::dead_code {
namespace {

bool is_exported(std::string_view name) { return !name.empty() && name.front() >= 'A' && name.front() <= 'Z'; }

// Test, Benchmark, Example and Fuzz functions, as `go test` finds them: the prefix, then nothing
// or a name part not starting with a lower-case letter.
bool is_test_entry(std::string_view name) {
  for (std::string_view prefix : {"Test", "Benchmark", "Example", "Fuzz"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || !(rest.front() >= 'a' && rest.front() <= 'z')) return true;
  }
  return false;
}

// The receiver's type name: the first type identifier under the receiver list.
std::string receiver_type(TSNode node, std::string_view source) {
  if (std::string_view(ts_node_type(node)) == "type_identifier") return std::string(parser::node_text(node, source));
  for (std::uint32_t i = 0, n = ts_node_named_child_count(node); i < n; ++i) {
    std::string found = receiver_type(ts_node_named_child(node, i), source);
    if (!found.empty()) return found;
  }
  return {};
}

// "//export name" (cgo) and "//go:linkname local target" make names reachable from outside Go or
// from another package: the local name, and the target as written ("path/pkg.name"), which the
// aggregate takes as a use of that name anywhere.
void add_directive_names(std::string_view comment, std::set<std::string>& out) {
  for (std::string_view directive : {"//export ", "//go:linkname "}) {
    if (!comment.starts_with(directive)) continue;
    for (std::string_view word : text::split_whitespace(comment.substr(directive.size()))) out.emplace(word);
  }
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The identifier-like words of a string literal: a name looked up by reflection, or listed in a
// test's table, is named there.
void add_string_words(std::string_view literal, std::set<std::string>& out) {
  for (std::size_t i = 0; i < literal.size();) {
    if (!is_word_byte(literal[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < literal.size() && is_word_byte(literal[i])) ++i;
    out.emplace(literal.substr(start, i - start));
  }
}

}  // namespace

std::optional<std::string_view> project_wide_name(std::string_view read_name) {
  const std::size_t dot = read_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == read_name.size()) return std::nullopt;
  return read_name.substr(dot + 1);
}

std::string_view package_dir(std::string_view display) {
  const std::size_t slash = display.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : display.substr(0, slash);
}

GoNames read_go_names(TSNode root, std::string_view source, std::string_view file_name) {
  GoNames out;
  const bool test_file = file_name.ends_with("_test.go");
  bool main_package = false;
  std::set<std::uint32_t> declared_name_starts;  // the name nodes of declarations, by start byte

  for (std::uint32_t i = 0, n = ts_node_named_child_count(root); i < n; ++i) {
    const TSNode decl = ts_node_named_child(root, i);
    const std::string_view kind = ts_node_type(decl);
    if (kind == "package_clause") {
      for (std::uint32_t j = 0, m = ts_node_named_child_count(decl); j < m; ++j) {
        const TSNode id = ts_node_named_child(decl, j);
        if (std::string_view(ts_node_type(id)) == "package_identifier") main_package = parser::node_text(id, source) == "main";
      }
      continue;
    }
    const bool function = kind == "function_declaration";
    if (!function && kind != "method_declaration") continue;
    const TSNode name_node = ts_node_child_by_field_name(decl, "name", 4);
    if (ts_node_is_null(name_node)) continue;
    declared_name_starts.insert(ts_node_start_byte(name_node));
    const std::string name(parser::node_text(name_node, source));
    // A leading underscore marks a hook that other modules reach by linkname.
    if (name.starts_with('_') || (function && (name == "main" || name == "init"))) continue;
    if (test_file && function && is_test_entry(name)) continue;
    if (is_exported(name) && !(main_package && function)) continue;
    ExportContribution c;
    c.kind = function ? "function" : "method";
    c.line = ts_node_start_point(decl).row + 1;
    if (function) {
      c.symbol = name;
    } else {
      const TSNode receiver = ts_node_child_by_field_name(decl, "receiver", 8);
      const std::string type = ts_node_is_null(receiver) ? std::string() : receiver_type(receiver, source);
      c.symbol = type.empty() ? name : type + "." + name;
    }
    out.candidates.push_back(std::move(c));
  }

  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = ts_node_type(node);
    if (kind == "identifier" || kind == "field_identifier") {
      if (!declared_name_starts.contains(ts_node_start_byte(node))) out.read_names.emplace(parser::node_text(node, source));
    } else if (kind == "comment") {
      add_directive_names(parser::node_text(node, source), out.read_names);
    } else if (kind == "interpreted_string_literal" || kind == "raw_string_literal") {
      add_string_words(parser::node_text(node, source), out.read_names);
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

}  // namespace qor::inspect::scanners::dead_code
