/*
 * Extracts call sites and mentioned type names from tree-sitter trees by comparing node kinds and
 * field names with those the grammars use. For a call, callee_node picks the child that names what
 * is called, callee_full_ref and callee_name derive the written reference and the short name, and
 * record_call joins them into a CallSite; the collectors for a tree, a byte range and a single
 * node all end there. qualify_lua_aliases then rewrites sites already collected. For types,
 * collect_type_references finds the places where a type stands and collect_type_names reads the
 * names below them. Nodes hold only byte offsets, so tree and source must belong together.
 */
#include "calls/call_sites.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::calls {
namespace {

using parser::kMaxWalkDepth;
using parser::LangId;
using parser::Walk;
using parser::walk_preorder;

// The text belongs to the grammar, not to the tree or the source. A null node has no type to read,
// so callers must rule it out first.
std::string_view kind_of(TSNode n) { return ts_node_type(n); }

// A node that does not fit the source gives empty text; substr would throw for a start past the
// end, and s > e would wrap the length.
std::string_view node_text(TSNode n, std::string_view source) {
  std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (s > source.size() || e > source.size() || s > e) return {};
  return source.substr(s, e - s);
}

// Turns tree-sitter's null node into an empty optional, so a missing field cannot be passed on by
// mistake as a node.
std::optional<TSNode> field(TSNode n, const char* name) {
  TSNode c = ts_node_child_by_field_name(n, name, static_cast<std::uint32_t>(std::strlen(name)));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

// `std.ArrayList` becomes `ArrayList`; `Carp::croak` has no dot and stays whole.
std::string after_last_dot_trimmed(std::string_view t) {
  if (auto dot = t.rfind('.'); dot != std::string_view::npos) t.remove_prefix(dot + 1);
  return std::string(text::trim_whitespace(t));
}

bool is_one_of(std::string_view k, std::initializer_list<std::string_view> kinds) {
  for (auto x : kinds)
    if (k == x) return true;
  return false;
}

// The last child of `n` in the field `name`: a chain `$a->b->c(x)` is one node naming each of its
// methods in the same field, and the call it stands for is the last.
std::optional<TSNode> last_field(TSNode n, const char* name) {
  std::optional<TSNode> found;
  // The loop runs to the end so that a later match replaces an earlier one. Children without a
  // field have a null name, hence the test before strcmp.
  for (std::uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
    const char* f = ts_node_field_name_for_child(n, i);
    if (f && std::strcmp(f, name) == 0) found = ts_node_child(n, i);
  }
  return found;
}

// Calls on a receiver name their method in a field of its own and have no "function" child:
// Java `list.add(x)`, PHP `$a->b()`, `$a?->b()`, `A::c()`, Ruby `a.b(1)`, Perl `$self->b(x)`.
// Their first child is the receiver, which would file every method call under the object's name.
std::optional<TSNode> receiver_call_method(TSNode call) {
  std::string_view k = kind_of(call);
  if (is_one_of(k, {"method_invocation", "member_call_expression", "nullsafe_member_call_expression",
                    "scoped_call_expression"})) {
    // Java and Perl share the kind "method_invocation" but not the field: Java's "name" is tried
    // first, then the last of Perl's "function_name" fields, which for `$a->b->c(x)` is `c`.
    if (auto name = field(call, "name")) return name;
    if (k == "method_invocation") return last_field(call, "function_name");
    return std::nullopt;
  }
  // Python and Ruby share the kind "call"; a "function" child marks Python's form, which is left
  // to callee_node's general case.
  if (k == "call" && !field(call, "function")) return field(call, "method");
  // Perl `f(x)`, `Carp::croak(x)`, `&f`: the package before the name is a qualifier like a receiver.
  if (is_one_of(k, {"call_expression", "call_expression_with_bareword"}) && !field(call, "function")) {
    return field(call, "function_name");
  }
  return std::nullopt;
}

// A Perl built-in (`push`, `keys`, `join` ...) is named by a keyword token rather than an
// identifier: an operator of the language, not a call of anything a project defines.
bool is_perl_builtin_call(TSNode call) {
  auto name = field(call, "function_name");
  return name && !ts_node_is_named(*name);
}

// Goes from right to left because the name that is called comes last: for `a.b` the `b` is met
// before the `a`. Of the other children only generic and template nodes are entered, as they wrap
// the name together with its type arguments, as in `f<int>`.
std::optional<std::string> last_identifier_of_children(TSNode n, std::string_view source) {
  for (std::uint32_t i = ts_node_child_count(n); i-- > 0;) {
    TSNode c = ts_node_child(n, i);
    std::string_view k = kind_of(c);
    if (is_one_of(k, {"identifier", "field_identifier", "property_identifier"})) {
      return std::string(node_text(c, source));
    }
    if (is_one_of(k, {"generic_name", "template_method", "template_function"})) {
      if (auto r = last_identifier(c, source)) return r;
    }
  }
  return std::nullopt;
}

// tree-sitter-swift reads `v + P.from(v)` as a call of `(v + P).from`: a member access whose
// receiver is an operator expression. The callee written begins at that expression's last operand
// (the right side of each operator, down to the first that has none); none for any other callee.
std::optional<TSNode> operand_starting_callee(TSNode callee) {
  TSNode base = callee;
  // Descends to the innermost receiver. In `v + P.a.from(v)` two member accesses are nested, and
  // the operator expression `v + P` is the target of the inner one.
  for (std::uint32_t depth = 0; depth < kMaxWalkDepth && kind_of(base) == "navigation_expression"; ++depth) {
    auto target = field(base, "target");
    if (!target) break;
    base = *target;
  }
  auto rhs = field(base, "rhs");
  if (!rhs) return std::nullopt;
  // For a receiver `a + b * P` the first right side is `b * P` and the next is `P`, which has
  // none, so the callee begins at `P`.
  for (std::uint32_t depth = 0; depth < kMaxWalkDepth; ++depth) {
    auto next = field(*rhs, "rhs");
    if (!next) break;
    rhs = next;
  }
  return rhs;
}

}  // namespace

// The lists are function-local statics, so the returned reference stays valid. A language without
// a list gets the empty one, for which the collectors record nothing. The kinds decide what counts
// as a call: `new Foo()` is one in JavaScript and TypeScript but not in Java or C#, whose lists
// hold invocations only.
const std::vector<std::string_view>& call_node_kinds(LangId lang) {
  static const std::vector<std::string_view> kNone;
  static const std::vector<std::string_view> kJs = {"call_expression", "new_expression"};
  static const std::vector<std::string_view> kTsx = {"call_expression", "new_expression", "jsx_opening_element",
                                                     "jsx_self_closing_element"};
  static const std::vector<std::string_view> kCall = {"call"};
  static const std::vector<std::string_view> kRust = {"call_expression", "macro_invocation"};
  static const std::vector<std::string_view> kCallExpr = {"call_expression"};
  static const std::vector<std::string_view> kCSharp = {"invocation_expression"};
  static const std::vector<std::string_view> kJava = {"method_invocation"};
  static const std::vector<std::string_view> kPhp = {"function_call_expression", "member_call_expression",
                                                     "nullsafe_member_call_expression", "scoped_call_expression"};
  static const std::vector<std::string_view> kLua = {"function_call"};
  static const std::vector<std::string_view> kPerl = {
      "call_expression",                 "call_expression_recursive",  "call_expression_with_args_with_brackets",
      "call_expression_with_bareword",   "call_expression_with_spaced_args", "call_expression_with_sub",
      "call_expression_with_variable",   "method_invocation"};
  switch (lang) {
    case LangId::TypeScript:
    case LangId::JavaScript: return kJs;
    case LangId::Tsx: return kTsx;
    case LangId::Python:
    case LangId::Ruby: return kCall;
    case LangId::Rust: return kRust;
    case LangId::Go:
    case LangId::C:
    case LangId::Cpp:
    case LangId::Zig:
    case LangId::Solidity:
    case LangId::Scala:
    case LangId::Kotlin:
    case LangId::Swift: return kCallExpr;
    case LangId::CSharp: return kCSharp;
    case LangId::Java: return kJava;
    case LangId::Php: return kPhp;
    case LangId::Lua: return kLua;
    case LangId::Perl: return kPerl;
    default: return kNone;
  }
}

std::optional<TSNode> callee_node(TSNode call) {
  // Must come first: receiver_call_method would otherwise return the keyword token as an ordinary
  // function name.
  if (is_perl_builtin_call(call)) return std::nullopt;
  std::string_view k = kind_of(call);
  if (k == "jsx_opening_element" || k == "jsx_self_closing_element") {
    if (auto n = field(call, "name")) return n;
    if (ts_node_named_child_count(call) > 0) return ts_node_named_child(call, 0);
    return std::nullopt;
  }
  if (k == "new_expression") {
    if (auto n = field(call, "constructor")) return n;
    if (ts_node_named_child_count(call) > 0) return ts_node_named_child(call, 0);
    return std::nullopt;
  }
  if (auto n = receiver_call_method(call)) return n;
  if (auto n = field(call, "function")) return n;
  // A callee without a field of its own is taken to be the first child, `foo` in `foo(x)`. This
  // has to stay behind the receiver test, because there the first child is the object.
  if (ts_node_child_count(call) > 0) return ts_node_child(call, 0);
  return std::nullopt;
}

std::optional<std::string> callee_full_ref(TSNode call, std::string_view source) {
  if (kind_of(call) == "macro_invocation") {
    if (ts_node_child_count(call) == 0) return std::nullopt;
    // The added mark keeps the macro `println!` apart from a function `println`. callee_name
    // returns this same text, so a macro's two names are equal.
    return std::string(node_text(ts_node_child(call, 0), source)) + "!";
  }
  if (is_perl_builtin_call(call)) return std::nullopt;
  if (auto method = receiver_call_method(call)) {
    // Runs from the start of the call to the end of the method's name, which keeps the receiver
    // and drops the arguments: `list.add(x)` gives `list.add`, and `a.b(1).c(2)` gives `a.b(1).c`.
    std::uint32_t s = ts_node_start_byte(call), e = ts_node_end_byte(*method);
    if (s > e || e > source.size()) return std::nullopt;
    return std::string(text::trim_whitespace(source.substr(s, e - s)));
  }
  auto callee = callee_node(call);
  if (!callee) return std::nullopt;
  // For `v + P.from(v)` the text starts at the operand `P` and ends with the callee, giving
  // `P.from` instead of `v + P.from`.
  if (auto operand = operand_starting_callee(*callee)) {
    std::uint32_t s = ts_node_start_byte(*operand), e = ts_node_end_byte(*callee);
    if (s > e || e > source.size()) return std::nullopt;
    return std::string(text::trim_whitespace(source.substr(s, e - s)));
  }
  return std::string(text::trim_whitespace(node_text(*callee, source)));
}

// Tries the "name" field, then the direct children, then the plain text, so the result is always
// set, though it may be empty. For `ns::f<int>` the name field leads to `f<int>`, whose own name
// field leads to `f`; that node has neither field nor children, and its text is the answer.
std::optional<std::string> last_identifier(TSNode expr, std::string_view source) {
  if (auto name = field(expr, "name")) {
    if (auto r = last_identifier(*name, source)) return r;
  }
  if (auto r = last_identifier_of_children(expr, source)) return r;
  return after_last_dot_trimmed(node_text(expr, source));
}

std::optional<std::string> callee_name(TSNode call, std::string_view source) {
  if (kind_of(call) == "macro_invocation") return callee_full_ref(call, source);
  auto callee = callee_node(call);
  if (!callee) return std::nullopt;
  std::string_view k = kind_of(*callee);
  if (k == "identifier") return std::string(node_text(*callee, source));
  if (is_one_of(k, {"attribute", "generic_name", "template_method", "field_expression", "member_expression",
                    "template_function", "qualified_identifier", "member_access_expression"})) {
    return last_identifier(*callee, source);
  }
  // A quoted index names the method: `obj["run"](x)` gives `run`. Any other index goes by the last
  // identifier among the children, so `obj[key](x)` gives `key` and `handlers[0](x)` gives
  // `handlers`.
  if (k == "subscript_expression") {
    if (auto index = field(*callee, "index")) {
      std::string_view t = text::trim_whitespace(node_text(*index, source));
      // The length test keeps a lone quote character from passing as both the opening and the
      // closing one.
      if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
        return std::string(t.substr(1, t.size() - 2));
      }
    }
    return last_identifier(*callee, source);
  }
  // Other kinds go by their text. Swift's `v + P.from` ends in `from` with or without the operator
  // part, so that case needs no special handling here.
  return after_last_dot_trimmed(node_text(*callee, source));
}

namespace {

// Half open: `end` is the first byte after the range.
struct ByteRange {
  std::uint32_t start, end;
};

// Perl reads a bare word as a call, also the key of a hash subscript (`$self->{code_for}`), which
// names an entry and calls nothing.
bool is_perl_hash_key(TSNode n) {
  if (kind_of(n) != "call_expression_with_bareword") return false;
  TSNode parent = ts_node_parent(n);
  if (ts_node_is_null(parent)) return false;
  // The field name is held by the parent, so the node is looked up among the parent's children and
  // the parent asked about that position.
  for (std::uint32_t i = 0, count = ts_node_child_count(parent); i < count; ++i) {
    if (!ts_node_eq(ts_node_child(parent, i), n)) continue;
    const char* f = ts_node_field_name_for_child(parent, i);
    return f && std::strcmp(f, "key") == 0;
  }
  return false;
}

// The row (0-based) a call is written on: its node's first, or where its callee begins when that
// lies inside an operator expression the call node spans too.
std::uint32_t call_row(TSNode call) {
  // When `v +` ends one line and `P.from(v)` stands on the next, the call node starts on the
  // first, but the row reported is that of `P`.
  const auto callee = callee_node(call);
  const auto operand = callee ? operand_starting_callee(*callee) : std::nullopt;
  return ts_node_start_point(operand ? *operand : call).row;
}

// The site of call node `n` spanning [s, e), when both its texts can be determined.
void record_call(TSNode n, std::string_view source, std::uint32_t s, std::uint32_t e, std::vector<CallSite>& out) {
  if (is_perl_hash_key(n)) return;
  auto full_ref = callee_full_ref(n, source);
  auto short_name = full_ref ? callee_name(n, source) : std::nullopt;
  // The short name is sought only once there is a full reference, so full_ref is set whenever
  // short_name is. Rows count from 0 and the recorded line from 1.
  if (short_name) out.push_back({std::move(*full_ref), std::move(*short_name), call_row(n) + 1, s, e});
}

bool is_call_kind(TSNode n, const std::vector<std::string_view>& kinds) {
  return std::find(kinds.begin(), kinds.end(), kind_of(n)) != kinds.end();
}

// Both collectors: `range` narrows what is visited and what is recorded; without one, nodes
// outside the source (a tree that does not belong to it) are skipped.
void collect_calls_impl(TSNode root, std::string_view source, std::optional<ByteRange> range,
                        const std::vector<std::string_view>& kinds, std::vector<CallSite>& out) {
  // Spares the walk for a language that has no call kinds.
  if (kinds.empty()) return;
  walk_preorder(root, kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    // Descendants lie within their node's bytes, so a node that does not overlap the range can be
    // skipped with all below it. For the range [10, 20) a node at [20, 25) is skipped, while one
    // at [5, 12) is entered because a child may lie inside.
    if (range ? (range->start >= e || s >= range->end) : (e == 0 || s >= source.size())) return Walk::SkipChildren;
    // Recording asks for more than overlap: the call must lie wholly within the range, so a call
    // that spans its border is left out while the calls inside it can still be recorded.
    if (e <= source.size() && (!range || (range->start <= s && e <= range->end)) && is_call_kind(n, kinds)) {
      record_call(n, source, s, e, out);
    }
    // A recorded call is entered as well, since its receiver and arguments may hold further calls:
    // `f(g(x))` yields `f` and then `g`.
    return Walk::Descend;
  });
}

// Kinds below which every type name counts, so collect_type_references reads their whole subtree
// at once. Languages not listed have none, and is_type_name_node accepts nothing for them either.
const std::vector<std::string_view>& type_kinds(LangId lang) {
  static const std::vector<std::string_view> kNone;
  static const std::vector<std::string_view> kTs = {"extends_clause", "type_arguments", "type_annotation",
                                                    "implements_clause", "satisfies_expression"};
  static const std::vector<std::string_view> kPython = {"type"};
  static const std::vector<std::string_view> kRust = {"parameter",     "array_type",     "tuple_type",
                                                      "bounded_type",  "generic_type",   "reference_type",
                                                      "type_arguments", "field_declaration"};
  static const std::vector<std::string_view> kGo = {
      "map_type",      "type_elem",      "slice_type",     "array_type",        "generic_type",         "pointer_type",
      "channel_type",  "function_type",  "type_arguments", "qualified_type",    "field_declaration",
      "parameter_declaration"};
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx: return kTs;
    case LangId::Python: return kPython;
    case LangId::Rust: return kRust;
    case LangId::Go: return kGo;
    default: return kNone;
  }
}

bool is_type_name_node(LangId lang, std::string_view kind) {
  switch (lang) {
    case LangId::TypeScript:
    // Both kinds are needed: the base class in `extends Base` is parsed as an expression and so is
    // a plain identifier.
    case LangId::Tsx: return kind == "identifier" || kind == "type_identifier";
    case LangId::Rust:
    case LangId::Go: return kind == "type_identifier";
    case LangId::Python: return kind == "identifier";
    default: return false;
  }
}

// The name must not be empty, which add_type_name checks first. Going by Unicode category admits
// names such as `Ähre`; a digit, punctuation or malformed UTF-8 at the start is refused.
bool starts_with_letter_or_underscore(std::string_view name) {
  if (name.front() == '_') return true;
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                       &cp) <= 0) {
    return false;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL: return true;
    default: return false;
  }
}

// `std::io::Result` and `a.B` name the type by their last segment; `?Sized` is the type Sized.
void add_type_name(std::string_view text, TypeNameSet& out) {
  std::string_view trimmed = text::trim_whitespace(text), piece;
  std::size_t start = 0;
  // Runs one step past the last character so that the final segment is closed too. For
  // `std::io::Result` the piece becomes `std`, `io`, then `Result`; the empty stretch between two
  // colons is passed over because i equals start there.
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '.' || trimmed[i] == ':') {
      if (i > start) piece = trimmed.substr(start, i - start);
      start = i + 1;
    }
  }
  // Text made of separators only leaves no piece; the whole text is then tried and fails the test
  // for a first letter.
  std::string_view name = text::trim_whitespace(piece.empty() ? trimmed : piece);
  if (name.empty()) return;
  // For a name of question marks only, find_first_not_of returns npos, which min cuts to the
  // length, leaving an empty name.
  name.remove_prefix(std::min(name.find_first_not_of('?'), name.size()));
  if (!name.empty() && starts_with_letter_or_underscore(name)) out.emplace(name);
}

}  // namespace

void collect_calls(TSNode root, std::string_view source, const std::vector<std::string_view>& kinds,
                   std::vector<CallSite>& out) {
  collect_calls_impl(root, source, std::nullopt, kinds, out);
}

// Looks at this node alone and does not descend, for a caller that walks the tree itself. That
// caller passes the node's depth so that its walk ends at the same bound as the one in
// collect_calls.
void collect_call_at(TSNode node, std::uint32_t depth, std::string_view source,
                     const std::vector<std::string_view>& kinds, std::vector<CallSite>& out) {
  if (depth >= kMaxWalkDepth) return;
  // A node's descendants lie within its bytes: a node that collect_calls would pass over with its
  // children is one whose descendants would fail this test too.
  const std::uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  if (e == 0 || s >= source.size() || e > source.size() || !is_call_kind(node, kinds)) return;
  record_call(node, source, s, e, out);
}

void collect_calls_in_range(TSNode root, std::string_view source, std::uint32_t range_start, std::uint32_t range_end,
                            const std::vector<std::string_view>& kinds, std::vector<CallSite>& out) {
  collect_calls_impl(root, source, ByteRange{range_start, range_end}, kinds, out);
}

// With `local add = table.insert` at the top level, a call `add(t, 1)` gets the full reference
// `table.insert` and the short name `insert`. Only direct children of the root are read, so a
// local inside a function defines no alias here. The map holds views into the source, which must
// stay in place until the calls are rewritten.
void qualify_lua_aliases(TSNode root, std::string_view source, std::vector<CallSite>& calls) {
  std::unordered_map<std::string_view, std::string_view> aliases;  // local name -> `module.function`
  for (std::uint32_t i = 0, count = ts_node_named_child_count(root); i < count; ++i) {
    TSNode declaration = ts_node_named_child(root, i);
    if (kind_of(declaration) != "variable_declaration") continue;
    TSNode assignment = ts_node_named_child(declaration, 0);
    // Asking for a child that does not exist gives a null node, so each is tested before its kind
    // is read.
    if (ts_node_is_null(assignment) || kind_of(assignment) != "assignment_statement") continue;
    TSNode names = ts_node_named_child(assignment, 0);
    TSNode values = ts_node_named_child(assignment, 1);
    if (ts_node_is_null(names) || ts_node_is_null(values)) continue;
    std::vector<std::string_view> locals;
    for (std::uint32_t n = 0, c = ts_node_named_child_count(names); n < c; ++n) {
      TSNode name = ts_node_named_child(names, n);
      if (kind_of(name) == "identifier") locals.push_back(node_text(name, source));
    }
    // Names and values are paired by position: in `local a, b = m.f, 3` only `a` becomes an alias.
    // Surplus values have no name and are left out.
    for (std::uint32_t v = 0, c = ts_node_named_child_count(values); v < c && v < locals.size(); ++v) {
      TSNode value = ts_node_named_child(values, v);
      // A later declaration of the same name replaces the earlier one, and the result holds for
      // all calls, wherever they stand.
      if (kind_of(value) == "dot_index_expression") aliases[locals[v]] = node_text(value, source);
    }
  }
  if (aliases.empty()) return;
  for (CallSite& call : calls) {
    // The whole reference must equal the local name, so `obj.add()` is left alone when `add` is an
    // alias.
    const auto it = aliases.find(call.full_ref);
    if (it == aliases.end()) continue;
    call.full_ref = std::string(it->second);
    call.short_name = after_last_dot_trimmed(it->second);
  }
}

std::vector<CallSite> retain_calls_not_named(std::vector<CallSite> calls, std::string_view name) {
  // Compares short names only: for `run`, both `run()` and `a.run()` are removed.
  std::erase_if(calls, [&](const CallSite& c) { return c.short_name == name; });
  return calls;
}

void collect_type_names(TSNode node, std::string_view source, LangId lang, TypeNameSet& out, std::uint32_t depth) {
  // The node itself is read at any depth; below it the walk ends at the bound.
  const std::uint32_t max_depth = depth >= kMaxWalkDepth ? 1 : kMaxWalkDepth - depth + 1;
  walk_preorder(node, max_depth, [&](TSNode n, std::uint32_t) {
    if (is_type_name_node(lang, kind_of(n))) add_type_name(node_text(n, source), out);
    // Goes on below a match or any other node, so nested arguments count too: `Map<K, List<V>>`
    // gives all four names.
    return Walk::Descend;
  });
}

void collect_type_references(TSNode root, std::string_view source, LangId lang, TypeNameSet& out,
                             std::uint32_t depth) {
  // Also keeps the subtraction in the walk's bound below from wrapping.
  if (depth >= kMaxWalkDepth) return;
  const auto& whole = type_kinds(lang);
  const bool ts_family = lang == LangId::TypeScript || lang == LangId::Tsx;
  walk_preorder(root, kMaxWalkDepth - depth, [&](TSNode n, std::uint32_t) {
    if (ts_node_start_byte(n) >= source.size() || ts_node_end_byte(n) == 0) return Walk::SkipChildren;
    // A node that runs past the end of the source is not read itself, but its children may still
    // fit.
    if (ts_node_end_byte(n) > source.size()) return Walk::Descend;
    // Fields that hold a type in one grammar or another, such as Go's "result" or the "trait" of a
    // Rust impl. The walk still enters these children afterwards, so a name may be offered to
    // `out` more than once.
    for (const char* f : {"type", "return_type", "result", "trait"}) {
      if (auto child = field(n, f)) collect_type_names(*child, source, lang, out);
    }
    std::string_view k = kind_of(n);
    // The right side of `type A = B | C` lies in the field "value", which elsewhere holds ordinary
    // expressions, so it is read for this kind only.
    if (ts_family && k == "type_alias_declaration") {
      if (auto value = field(n, "value")) collect_type_names(*value, source, lang, out);
    }
    if (std::find(whole.begin(), whole.end(), k) != whole.end()) {
      collect_type_names(n, source, lang, out);
      // The whole subtree has just been read for names, so there is no need to enter it again.
      return Walk::SkipChildren;
    }
    return Walk::Descend;
  });
}

}  // namespace qor::calls
