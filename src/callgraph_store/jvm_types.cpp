/*
 * Finds the declared type of a call's receiver by walking the file's syntax tree and matching
 * declaration text. infer_jvm_receiver_type picks the class and method around the call line, then
 * asks JvmFileIndex for that method's declarations and, if they give no type, for the class's
 * fields. The index names a scope by its position in `scopes`, and its caches use that position as
 * key, so the vector must not be reordered or changed once a lookup has run.
 */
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

// Kotlin uses one node kind for both locals and fields. Only the scope a walk starts from tells
// them apart, which is why the walk must stop at nested types and methods.
std::string_view field_kind(JvmLang lang) {
  return lang == JvmLang::Java ? "field_declaration" : "property_declaration";
}

// Type and method declarations end a walk's descent: what they declare belongs to another scope.
bool closes_scope(std::string_view kind, JvmLang lang) {
  return is_jvm_type_declaration(kind, lang) || is_method_kind(kind, lang);
}

void push_named_children(std::vector<TSNode>& stack, TSNode node) {
  parser::for_each_child(node, [&](TSNode child) {
    if (ts_node_is_named(child)) stack.push_back(child);
  });
}

}  // namespace

bool is_jvm_type_declaration(std::string_view kind, JvmLang lang) {
  // The lambda is generic because the two arrays differ in length and so in type.
  const auto has = [&](const auto& kinds) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  return lang == JvmLang::Java ? has(kJavaTypeKinds) : has(kKotlinTypeKinds);
}

std::optional<std::string> declaration_name(TSNode node, std::string_view text) {
  // The 4 is the length of "name", which the tree-sitter call takes separately.
  const TSNode named = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(named)) return std::string(parser::node_text(named, text));
  std::optional<std::string> name;
  parser::for_each_child(node, [&](TSNode child) {
    const std::string_view kind = ts_node_type(child);
    // Testing `!name` keeps the first match, since the child walk goes on after it.
    if (!name && ts_node_is_named(child) &&
        (kind == "simple_identifier" || kind == "type_identifier" || kind == "identifier")) {
      name = parser::node_text(child, text);
    }
  });
  return name;
}

JvmFileIndex::JvmFileIndex(CallerFile& file, JvmLang lang)
    : file(file),
      lang(lang),
      scopes(collect_scope_nodes(
          file.root(), file.text(),
          [lang](std::string_view kind) -> std::optional<bool> {
            // True marks a type and false a method; a node that is neither gets no value and is no
            // scope of its own.
            if (is_jvm_type_declaration(kind, lang)) return true;
            if (is_method_kind(kind, lang)) return false;
            return std::nullopt;
          },
          true)) {}

// The declarations of `kind` under the scope, in the order of a walk with an explicit stack that
// pops the last pushed node, descends into everything but nested types and methods (declarations
// included), and starts from the scope's named children.
std::vector<JvmDeclaration> JvmFileIndex::declarations(std::int32_t scope, std::string_view kind) const {
  const std::string_view text = file.text();
  std::vector<JvmDeclaration> out;
  std::vector<TSNode> stack;
  // Starting from the children matters: the scope's own node is a type or method and would end the
  // walk at once.
  push_named_children(stack, scopes[static_cast<std::size_t>(scope)].node);
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::string_view node_kind = ts_node_type(node);
    // A match is recorded and still descended into, so a declaration nested in another's
    // initializer is found too. Siblings come out last first: `int a; int b;` yields b, then a.
    if (node_kind == kind) {
      out.push_back({ts_node_start_point(node).row, parser::node_text(node, text)});
    } else if (closes_scope(node_kind, lang)) {
      continue;
    }
    push_named_children(stack, node);
  }
  return out;
}

const std::vector<JvmDeclaration>& JvmFileIndex::locals(std::int32_t method) {
  // An empty list is stored as well, so a method without locals is walked only once. Later
  // insertions leave the returned reference valid, as unordered_map does not move its elements.
  auto it = locals_.find(method);
  if (it == locals_.end()) it = locals_.emplace(method, declarations(method, local_kind(lang))).first;
  return it->second;
}

const std::optional<std::string>& JvmFileIndex::field_type(std::int32_t type, const std::string& receiver) {
  auto key = std::pair(type, receiver);
  // A stored nullopt is also a hit: a receiver known to match no field is not searched for again.
  if (auto hit = field_types_.find(key); hit != field_types_.end()) return hit->second;
  auto fields = fields_.find(type);
  if (fields == fields_.end()) fields = fields_.emplace(type, declarations(type, field_kind(lang))).first;
  std::optional<std::string> found;
  // The first declaration in walk order that gives a type wins.
  for (const JvmDeclaration& d : fields->second) {
    if ((found = jvm_declared_type(d.text, receiver, lang))) break;
  }
  return field_types_.emplace(std::move(key), std::move(found)).first->second;
}

std::optional<std::string> infer_jvm_receiver_type(const MemberCall& call, CallerFile& file, JvmLang lang) {
  const std::uint32_t line = call.line == 0 ? 1 : call.line;
  JvmFileIndex& index = file.jvm(lang);

  std::optional<std::string> class_name;
  if (auto scope = enclosing_scope(call.scoped_name)) {
    std::string_view last;
    // Keeps the last non-empty piece between "::" separators. For "a::B" the first round takes "a"
    // and moves to 3; the second finds no separator, so `end` becomes the size 4, takes "B", and
    // start 6 ends the loop.
    for (std::size_t start = 0; start <= scope->size();) {
      const std::size_t end = std::min(scope->size(), scope->find("::", start));
      if (end > start) last = std::string_view(*scope).substr(start, end - start);
      start = end + 2;
    }
    if (!last.empty()) class_name = jvm_type_name(last);
  }
  // With a class name, only a type of that name will do, and no other enclosing type stands in for
  // it. Without one, the innermost type around the line is taken.
  const ScopeNode* class_node = innermost_covering(
      index.scopes, line, [&](const ScopeNode& n) { return n.is_type && (!class_name || n.name == class_name); });
  // The subtraction is valid only for pointers into `index.scopes`, which is what the searches
  // below and above return.
  const auto index_of = [&](const ScopeNode* n) { return static_cast<std::int32_t>(n - index.scopes.data()); };

  // The innermost method around the line named as the caller's last scoped-name piece: first
  // inside the class, else anywhere.
  const std::string_view method_name = last_path_piece(call.scoped_name);
  const auto is_caller = [&](const ScopeNode& n) { return !n.is_type && n.name == method_name; };
  const ScopeNode* method = nullptr;
  if (class_node) method = innermost_covering(index.scopes, line, is_caller, index_of(class_node));
  if (!method) method = innermost_covering(index.scopes, line, is_caller);

  if (method) {
    // The latest local declaration of the receiver that starts on or before the call's line;
    // among several on one row, the last the walk visits.
    std::optional<std::string> best;
    std::uint32_t best_row = 0;
    for (const JvmDeclaration& d : index.locals(index_of(method))) {
      if (std::uint64_t{d.row} + 1 > line) continue;
      // The row test is needed because the walk does not run in line order. With matches on rows 5
      // and 2 visited in that order, row 5 is kept because 2 >= 5 fails.
      if (auto ty = jvm_declared_type(d.text, call.receiver, lang); ty && (!best || d.row >= best_row)) {
        best = std::move(ty);
        best_row = d.row;
      }
    }
    // A typed local hides a field of the same name, so fields are consulted only after this.
    if (best) return best;
  }
  if (class_node) return index.field_type(index_of(class_node), call.receiver);
  return std::nullopt;
}

}  // namespace qor::callgraph_store
