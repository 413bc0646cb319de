#include "callgraph_store/jvm_types.h"

#include <algorithm>
#include <array>
#include <vector>

#include "parser/extract.h"

namespace qor::callgraph_store {

namespace {

constexpr std::array<std::string_view, 5> kJavaTypeKinds = {"enum_declaration", "class_declaration",
                                                             "record_declaration", "interface_declaration",
                                                             "annotation_type_declaration"};
constexpr std::array<std::string_view, 2> kKotlinTypeKinds = {"class_declaration", "object_declaration"};

bool is_method_kind(std::string_view kind, JvmLang lang) {
  return lang == JvmLang::Java ? (kind == "method_declaration" || kind == "constructor_declaration")
                               : kind == "function_declaration";
}

std::string_view local_kind(JvmLang lang) {
  return lang == JvmLang::Java ? "local_variable_declaration" : "property_declaration";
}

std::string_view field_kind(JvmLang lang) {
  return lang == JvmLang::Java ? "field_declaration" : "property_declaration";
}

// Type and method declarations end a walk's descent: what they declare belongs to another scope.
bool closes_scope(std::string_view kind, JvmLang lang) {
  return is_jvm_type_declaration(kind, lang) || is_method_kind(kind, lang);
}

void push_named_children(std::vector<TSNode>& stack, TSNode node) {
  const std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_named_child(node, i));
}

// The latest local declaration of the receiver that starts on or before the call's line. Later
// children are visited first, so among declarations on one row the first in the text wins last.
std::optional<std::string> best_local_type(TSNode method, std::string_view text, const MemberCall& call,
                                           std::uint32_t line, JvmLang lang) {
  std::optional<std::string> best;
  std::uint32_t best_row = 0;
  std::vector<TSNode> stack;
  push_named_children(stack, method);
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::uint32_t row = ts_node_start_point(node).row;
    if (std::uint64_t{row} + 1 > line) continue;
    const std::string_view kind = ts_node_type(node);
    if (kind == local_kind(lang)) {
      if (auto ty = jvm_declared_type(parser::node_text(node, text), call.receiver, lang);
          ty && (!best || row >= best_row)) {
        best = std::move(ty);
        best_row = row;
      }
    } else if (closes_scope(kind, lang)) {
      continue;
    }
    push_named_children(stack, node);
  }
  return best;
}

std::optional<std::string> field_type(TSNode type_node, std::string_view text, const MemberCall& call, JvmLang lang) {
  std::vector<TSNode> stack;
  push_named_children(stack, type_node);
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::string_view kind = ts_node_type(node);
    if (kind == field_kind(lang)) {
      if (auto ty = jvm_declared_type(parser::node_text(node, text), call.receiver, lang)) return ty;
    } else if (closes_scope(kind, lang)) {
      continue;
    }
    push_named_children(stack, node);
  }
  return std::nullopt;
}

}  // namespace

bool is_jvm_type_declaration(std::string_view kind, JvmLang lang) {
  const auto has = [&](const auto& kinds) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  return lang == JvmLang::Java ? has(kJavaTypeKinds) : has(kKotlinTypeKinds);
}

std::optional<std::string> declaration_name(TSNode node, std::string_view text) {
  const TSNode named = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(named)) return std::string(parser::node_text(named, text));
  const std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    const std::string_view kind = ts_node_type(child);
    if (kind == "simple_identifier" || kind == "type_identifier" || kind == "identifier") {
      return std::string(parser::node_text(child, text));
    }
  }
  return std::nullopt;
}

std::optional<TSNode> find_enclosing_jvm_method(TSNode start, std::string_view text, const MemberCall& call,
                                                JvmLang lang) {
  const std::uint32_t line = call.line == 0 ? 1 : call.line;
  const std::string_view method = last_path_piece(call.scoped_name);
  return innermost_node_covering(start, line, [&](TSNode node) {
    return is_method_kind(ts_node_type(node), lang) && declaration_name(node, text) == method;
  });
}

std::optional<std::string> infer_jvm_receiver_type(const MemberCall& call, const ParsedCallerFile& file, JvmLang lang) {
  const std::uint32_t line = call.line == 0 ? 1 : call.line;
  const std::string_view text = file.text;
  const TSNode root = file.tree.root();

  std::optional<std::string> class_name;
  if (auto scope = enclosing_scope(call.scoped_name)) {
    std::string_view last;
    for (std::size_t start = 0; start <= scope->size();) {
      const std::size_t end = std::min(scope->size(), scope->find("::", start));
      if (end > start) last = std::string_view(*scope).substr(start, end - start);
      start = end + 2;
    }
    if (!last.empty()) class_name = jvm_type_name(last);
  }
  const auto class_node = innermost_node_covering(root, line, [&](TSNode node) {
    return is_jvm_type_declaration(ts_node_type(node), lang) &&
           (!class_name || declaration_name(node, text) == class_name);
  });

  std::optional<TSNode> method;
  if (class_node) method = find_enclosing_jvm_method(*class_node, text, call, lang);
  if (!method) method = find_enclosing_jvm_method(root, text, call, lang);

  if (method) {
    if (auto ty = best_local_type(*method, text, call, line, lang)) return ty;
  }
  if (class_node) return field_type(*class_node, text, call, lang);
  return std::nullopt;
}

}  // namespace qor::callgraph_store
