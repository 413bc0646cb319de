/*
 * Works out the single text edit that puts a new member into a class, struct or impl block.
 * insert_member runs the steps in order: find_container picks the body and lists its members,
 * member_indent derives the indentation, insertion_offset turns the requested position into a byte
 * range with the line breaks it needs, and format_member indents the code to fit. Brace languages
 * and Python part ways in the placement step, since a Python block has no closing brace to aim at.
 * Members keep nodes of the tree, so tree and text must stay alive and unchanged throughout.
 */
#include "refactor/add_member.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "edit/primitives.h"
#include "parser/extract.h"
#include "refactor/frame.h"
#include "support/text.h"

namespace qor::refactor::add_member {
using parser::LangId;
using parser::node_has_kind;
using parser::node_text;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// --- text positions ----------------------------------------------------------------------------

using edit::line_start;

bool blank(std::string_view text, std::size_t from, std::size_t to) {
  return text::trim_whitespace(text.substr(from, to - from)).empty();
}

std::string_view line_indent(std::string_view text, std::size_t offset) {
  const std::size_t from = line_start(text, offset);
  std::size_t to = text.find('\n', from);
  if (to == npos) to = text.size();
  return text::leading_whitespace(text.substr(from, to - from));
}

bool is_inline_space(char c) { return c == ' ' || c == '\t'; }

// --- the tree ----------------------------------------------------------------------------------

// Nodes that belong to the member after them: a TypeScript decorator, a Rust attribute.
bool is_attached_prefix(TSNode node) {
  std::string_view kind = ts_node_type(node);
  return kind == "decorator" || kind == "attribute_item";
}

// A missing field gives an empty string, which callers take as "no name".
std::string field_text(TSNode node, const char* field, std::string_view text) {
  const TSNode f = ts_node_child_by_field_name(node, field, static_cast<std::uint32_t>(std::strlen(field)));
  return ts_node_is_null(f) ? std::string() : std::string(node_text(f, text));
}

// The node is kept beside the byte range because start_with_attached and end_with_separator later
// walk its siblings; it points into the tree, which must outlive the member.
Member member_of(TSNode node, std::string name) {
  return Member{std::move(name), ts_node_start_byte(node), ts_node_end_byte(node), node};
}

using parser::for_each_child;

std::vector<Member> class_body_members(TSNode body, std::string_view text) {
  std::vector<Member> out;
  for_each_child(body, [&](TSNode child) {
    std::string_view kind = ts_node_type(child);
    if (kind == "{" || kind == "}" || kind == ";") return;
    std::string name = field_text(child, "name", text);
    // A child without a name field goes by the text of its first named child. A comment has
    // neither and is listed with an empty name, so it still counts when member_indent looks at the
    // first entry.
    if (name.empty() && ts_node_named_child_count(child) > 0) name = node_text(ts_node_named_child(child, 0), text);
    out.push_back(member_of(child, std::move(name)));
  });
  return out;
}

// Statements that yield no name, such as a docstring, "pass" or a bare call, are left out, so the
// last entry is not always the end of the block.
std::vector<Member> python_block_members(TSNode block, std::string_view text) {
  std::vector<Member> out;
  for_each_child(block, [&](TSNode child) {
    std::string name;
    if (node_has_kind(child, "function_definition")) {
      name = field_text(child, "name", text);
    } else if (node_has_kind(child, "decorated_definition")) {
      // The name comes from the definition inside, but the member spans the whole decorated node,
      // so a position before it lies above its decorators.
      for_each_child(child, [&](TSNode inner) {
        if (!name.empty()) return;
        if (node_has_kind(inner, "function_definition") || node_has_kind(inner, "class_definition")) {
          name = field_text(inner, "name", text);
        }
      });
    } else if (node_has_kind(child, "expression_statement") && ts_node_named_child_count(child) > 0 &&
               node_has_kind(ts_node_named_child(child, 0), "assignment")) {
      name = field_text(ts_node_named_child(child, 0), "left", text);
    }
    if (!name.empty()) out.push_back(member_of(child, std::move(name)));
  });
  return out;
}

std::vector<Member> members_of_kind(TSNode body, std::string_view text, std::string_view kind) {
  std::vector<Member> out;
  for_each_child(body, [&](TSNode child) {
    if (node_has_kind(child, kind)) out.push_back(member_of(child, field_text(child, "name", text)));
  });
  return out;
}

std::vector<Member> impl_members(TSNode body, std::string_view text) { return members_of_kind(body, text, "function_item"); }
std::vector<Member> struct_field_members(TSNode body, std::string_view text) {
  return members_of_kind(body, text, "field_declaration");
}

std::vector<Member> go_field_members(TSNode body, std::string_view text) {
  std::vector<Member> out;
  for_each_child(body, [&](TSNode child) {
    if (!node_has_kind(child, "field_declaration")) return;
    // An embedded field has no field_identifier; it is listed under an empty name, so its
    // indentation still counts.
    out.push_back(member_of(child, std::string(child_text_by_kinds(child, text, {"field_identifier"}).value_or(""))));
  });
  return out;
}

MemberContainer container_of(TSNode body, std::vector<Member> members) {
  return MemberContainer{body, ts_node_start_byte(body), ts_node_end_byte(body), std::move(members)};
}

void add_name(std::vector<std::string>& available, std::string_view name, bool unique) {
  if (!unique || std::find(available.begin(), available.end(), name) == available.end()) available.emplace_back(name);
}

// A class's body when `node` is the class `scope` names; `unique` skips names already listed.
std::optional<MemberContainer> class_match(TSNode node, std::string_view text, std::string_view scope,
                                           std::vector<std::string>& available, bool unique) {
  if (!node_has_kind(node, "class_declaration")) return std::nullopt;
  const auto name = child_text_by_kinds(node, text, {"type_identifier", "identifier"});
  if (!name) return std::nullopt;
  // The name goes on the list before it is compared, so a failed search can report the classes it
  // did see.
  add_name(available, *name, unique);
  if (*name != scope) return std::nullopt;
  const auto body = first_child_of_kind(node, "class_body");
  if (!body) return std::nullopt;
  return container_of(*body, class_body_members(*body, text));
}

std::optional<MemberContainer> find_script_class(TSNode root, std::string_view text, std::string_view scope,
                                                 std::vector<std::string>& available) {
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(root, i);
    if (auto found = class_match(child, text, scope, available, false)) return found;
    if (!node_has_kind(child, "export_statement")) continue;
    const std::uint32_t m = ts_node_child_count(child);
    for (std::uint32_t j = 0; j < m; ++j) {
      if (auto found = class_match(ts_node_child(child, j), text, scope, available, true)) return found;
    }
  }
  return std::nullopt;
}

std::optional<MemberContainer> find_python_class(TSNode node, std::string_view text, std::string_view scope,
                                                 std::vector<std::string>& available) {
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (node_has_kind(child, "decorated_definition")) {
      // A decorated class sits one level down, inside this wrapper. The search enters nothing
      // else, so classes nested in other classes are neither listed nor matched.
      if (auto found = find_python_class(child, text, scope, available)) return found;
      continue;
    }
    if (!node_has_kind(child, "class_definition")) continue;
    const auto name = child_text_by_kinds(child, text, {"identifier"});
    if (!name) continue;
    available.emplace_back(*name);
    if (*name != scope) continue;
    if (const auto block = first_child_of_kind(child, "block")) {
      return container_of(*block, python_block_members(*block, text));
    }
  }
  return std::nullopt;
}

// The type an impl block is for: the last type name among its children (in `impl Trait for T`
// that is T).
std::optional<std::string_view> impl_type_name(TSNode impl, std::string_view text) {
  std::optional<std::string_view> name;
  // A later type name replaces an earlier one: "impl From<A> for B<C>" first sets From, then B.
  // The parameters of "impl<T>" are a node of another kind and do not count.
  for_each_child(impl, [&](TSNode child) {
    if (node_has_kind(child, "type_identifier")) {
      name = node_text(child, text);
    } else if (node_has_kind(child, "generic_type")) {
      name = child_text_by_kinds(child, text, {"type_identifier"}).value_or(node_text(child, text));
    }
  });
  return name;
}

// An impl block of the type wins wherever it stands; the struct's fields serve only without one.
std::optional<MemberContainer> find_rust_container(TSNode root, std::string_view text, std::string_view scope,
                                                   std::vector<std::string>& available) {
  std::optional<MemberContainer> fallback;
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(root, i);
    if (node_has_kind(child, "impl_item")) {
      const auto name = impl_type_name(child, text);
      if (!name) continue;
      add_name(available, *name, true);
      if (*name != scope) continue;
      if (const auto list = first_child_of_kind(child, "declaration_list")) {
        return container_of(*list, impl_members(*list, text));
      }
    } else if (node_has_kind(child, "struct_item")) {
      const auto name = child_text_by_kinds(child, text, {"type_identifier"});
      if (!name) continue;
      add_name(available, *name, true);
      if (*name != scope || fallback) continue;
      // Only a struct with named fields has this list; a tuple or unit struct is listed by name
      // but offers no place for a member.
      if (const auto list = first_child_of_kind(child, "field_declaration_list")) {
        fallback = container_of(*list, struct_field_members(*list, text));
      }
    }
  }
  return fallback;
}

std::optional<MemberContainer> find_go_struct(TSNode root, std::string_view text, std::string_view scope,
                                              std::vector<std::string>& available) {
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode decl = ts_node_child(root, i);
    if (!node_has_kind(decl, "type_declaration")) continue;
    const std::uint32_t m = ts_node_child_count(decl);
    for (std::uint32_t j = 0; j < m; ++j) {
      const TSNode spec = ts_node_child(decl, j);
      if (!node_has_kind(spec, "type_spec")) continue;
      const auto name = child_text_by_kinds(spec, text, {"type_identifier"});
      if (!name) continue;
      available.emplace_back(*name);
      if (*name != scope) continue;
      const auto type = first_child_of_kind(spec, "struct_type");
      const auto list = type ? first_child_of_kind(*type, "field_declaration_list") : std::nullopt;
      if (list) return container_of(*list, go_field_members(*list, text));
    }
  }
  return std::nullopt;
}

// --- where the member goes ---------------------------------------------------------------------

enum class Where { First, Last, Before, After };

// The member name is a view into the position string, which must outlive this value.
struct Position {
  Where where;
  std::string_view member;  // Before, After
};

tl::expected<Position, error::QorError> parse_position(std::string_view position) {
  if (position == "first") return Position{Where::First, {}};
  if (position == "last") return Position{Where::Last, {}};
  // The prefix "before:" is 7 characters long, so "before:run" leaves "run"; "after:" below is 6.
  if (position.size() >= 7 && position.starts_with("before:")) return Position{Where::Before, position.substr(7)};
  if (position.size() >= 6 && position.starts_with("after:")) return Position{Where::After, position.substr(6)};
  return tl::unexpected(error::InvalidRequest{fmt::format(
      "add_member: invalid position '{}', expected first|last|before:name|after:name", position)});
}

// The offset of the body's closing brace (its end when it has none).
std::size_t closing_brace(std::string_view text, const MemberContainer& c) {
  if (c.body_end > c.body_start && text[c.body_end - 1] == '}') return c.body_end - 1;
  // A body that does not end in a brace is searched backwards; a brace found before the body's
  // start belongs to other code and is not used.
  const std::size_t brace = text.substr(0, c.body_end).rfind('}');
  return brace == npos || brace < c.body_start ? c.body_end : brace;
}

// A plain insertion at `offset`; one that does not fall at a line start starts a line of its own.
Insertion at(std::string_view text, std::size_t offset) {
  Insertion ins{offset, offset, {}, {}};
  // The end of a text without a final newline is such a place: the added break keeps the member
  // off the last line.
  if (offset > 0 && text[offset - 1] != '\n') ins.before = "\n";
  return ins;
}

// Breaks the line at `offset` inside the body: the spaces around it go, the member gets lines of
// its own, and what followed goes on at the member indentation, or at the indentation of the
// closing brace's line when that brace is what followed.
Insertion break_line(std::string_view text, std::size_t offset, std::size_t close, std::string_view indent) {
  // With a two-space indent, "first" in "class A { x; }" breaks at 9: start stays 9, end moves
  // past the space to 10, and "x; }" goes on below the member behind two spaces. "last" breaks at
  // 13, where the closing brace stands: start moves back to 12, and the brace goes on at its
  // line's own indentation, here none.
  std::size_t start = offset, end = offset;
  while (start > 0 && is_inline_space(text[start - 1])) --start;
  while (end < text.size() && is_inline_space(text[end])) ++end;
  const std::string_view after = end == close ? line_indent(text, close) : indent;
  return Insertion{start, end, "\n", std::string(after)};
}

// Whether the line from `from` on holds only white space and comments that end on it.
bool rest_of_line_is_free(std::string_view text, TSNode body, std::size_t from) {
  std::size_t eol = text.find('\n', from);
  if (eol == npos) eol = text.size();
  std::size_t pos = from;
  const std::uint32_t n = ts_node_child_count(body);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(body, i);
    const std::size_t s = ts_node_start_byte(child), e = ts_node_end_byte(child);
    if (e <= from || s >= eol) continue;
    // A comment running past the line's end would be split by an insertion on the next line, and
    // anything but a comment is code that shares the line.
    if (!parser::is_comment(child) || e > eol || !blank(text, pos, s)) return false;
    pos = e;
  }
  return blank(text, pos, eol);
}

// The start of the member's node, moved up over the decorators or attributes that belong to it
// (comments among them included), so the new member does not take them over.
std::size_t start_with_attached(const Member& m) {
  std::size_t start = m.start_byte;
  // A comment moves the start only when a decorator or attribute stands above it; a comment
  // directly above a plain member stays where it is, above the new member.
  for (TSNode prev = ts_node_prev_sibling(m.node); !ts_node_is_null(prev); prev = ts_node_prev_sibling(prev)) {
    if (is_attached_prefix(prev)) {
      start = ts_node_start_byte(prev);
    } else if (!parser::is_comment(prev)) {
      break;
    }
  }
  return start;
}

// The end of the member with the separator that closes it (";" of a class field, "," of a Rust
// field), so a line break never parts them.
std::size_t end_with_separator(const Member& m) {
  std::size_t end = m.end_byte;
  for (TSNode next = ts_node_next_sibling(m.node); !ts_node_is_null(next); next = ts_node_next_sibling(next)) {
    std::string_view kind = ts_node_type(next);
    if (kind != ";" && kind != ",") break;
    end = ts_node_end_byte(next);
  }
  return end;
}

// The offset comes back unchanged when no newline follows; a real line start is at least one
// greater, so callers can tell the two apart.
std::size_t after_line_of(std::string_view text, std::size_t offset) {
  const std::size_t nl = text.find('\n', offset);
  return nl == npos ? offset : nl + 1;
}

Insertion beside_member(std::string_view text, const MemberContainer& c, const Member& m, Where where,
                        std::string_view indent, bool braces) {
  const std::size_t close = braces ? closing_brace(text, c) : npos;
  if (where == Where::Before) {
    const std::size_t start = start_with_attached(m);
    const std::size_t ls = line_start(text, start);
    // When other code shares the line, as "a;" does before "b;" in "a; b;", the line is broken
    // before the member instead.
    return blank(text, ls, start) ? at(text, ls) : break_line(text, start, close, indent);
  }
  const std::size_t end = end_with_separator(m);
  if (rest_of_line_is_free(text, c.body, end)) {
    const std::size_t next = after_line_of(text, end);
    // On the text's last line the member goes to the very end, behind a trailing comment rather
    // than in front of it.
    return at(text, next == end ? text.size() : next);
  }
  return break_line(text, end, close, indent);
}

Insertion brace_first(std::string_view text, const MemberContainer& c, std::string_view indent) {
  const std::size_t brace = text.find('{', c.body_start);
  if (brace == npos || brace >= c.body_end) return at(text, c.body_start);
  const std::size_t close = closing_brace(text, c);
  const std::size_t nl = text.find('\n', brace);
  // The newline must come before the closing brace, or the next line would already be outside the
  // body. A comment after the opening brace stays on its line.
  if (nl != npos && nl < close && rest_of_line_is_free(text, c.body, brace + 1)) return at(text, nl + 1);
  return break_line(text, brace + 1, close, indent);
}

Insertion brace_last(std::string_view text, const MemberContainer& c, std::string_view indent) {
  const std::size_t close = closing_brace(text, c);
  const std::size_t ls = line_start(text, close);
  // A closing brace alone on its line keeps that line and the member goes above it. The line must
  // start inside the body; otherwise the body opens on that same line, which then has to be
  // broken.
  if (ls > c.body_start && blank(text, ls, close)) return at(text, ls);
  return break_line(text, close, close, indent);
}

bool is_docstring(TSNode node) {
  if (!node_has_kind(node, "expression_statement") || ts_node_named_child_count(node) != 1) return false;
  const TSNode value = ts_node_named_child(node, 0);
  return node_has_kind(value, "string") || node_has_kind(value, "concatenated_string");
}

std::optional<TSNode> first_statement(TSNode block) {
  const std::uint32_t n = ts_node_named_child_count(block);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_named_child(block, i);
    // Comments may stand above the docstring, so they are passed over; a block of comments alone
    // gives nothing.
    if (!parser::is_comment(child)) return child;
  }
  return std::nullopt;
}

// The class's docstring stays its first statement: "first" goes below it.
Insertion python_first(std::string_view text, const MemberContainer& c) {
  const auto stmt = first_statement(c.body);
  if (stmt && is_docstring(*stmt)) {
    const std::size_t end = ts_node_end_byte(*stmt);
    const std::size_t next = after_line_of(text, end);
    return at(text, next == end ? text.size() : next);
  }
  // A comment after the header's colon starts the block on the header's line.
  const std::size_t start = stmt && !blank(text, line_start(text, c.body_start), c.body_start)
                                ? ts_node_start_byte(*stmt)
                                : c.body_start;
  // For "class A:  # note" with "x = 1" on the next line, the start of the block would give the
  // header's line and put the member above the class; the statement's line puts it below the
  // header.
  return at(text, line_start(text, start));
}

Insertion python_last(std::string_view text, const MemberContainer& c) {
  // Measured from the last named member, so a statement after it that has no name, say a bare
  // call, ends up below the new member.
  const std::size_t end = c.members.empty() ? c.body_end : c.members.back().end_byte;
  const std::size_t next = after_line_of(text, end);
  // On a last line without a newline the offset stays at the member's end, and at() supplies the
  // break.
  return at(text, next == end ? end : next);
}

// A suite written after its header's colon has no line to take a member.
bool python_suite_on_header_line(std::string_view text, const MemberContainer& c) {
  // Judged by the first statement, not the start of the block, so a comment after the colon does
  // not count as a suite on the header's line.
  const auto stmt = first_statement(c.body);
  const std::size_t start = stmt ? ts_node_start_byte(*stmt) : c.body_start;
  return !blank(text, line_start(text, start), start);
}

}  // namespace

ContainerSearch find_container(TSNode root, std::string_view text, std::string_view scope, LangId lang) {
  ContainerSearch out;
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript: out.container = find_script_class(root, text, scope, out.available); break;
    case LangId::Python: out.container = find_python_class(root, text, scope, out.available); break;
    case LangId::Rust: out.container = find_rust_container(root, text, scope, out.available); break;
    case LangId::Go: out.container = find_go_struct(root, text, scope, out.available); break;
    // Other languages leave both the container and the list empty, which insert_member reports as
    // a scope not found.
    default: break;
  }
  return out;
}

std::string member_indent(std::string_view text, const std::vector<Member>& members, edit::IndentStyle style) {
  if (!members.empty()) {
    const std::size_t start = members.front().start_byte;
    const std::size_t ls = line_start(text, start);
    // Only the white space before the member counts: "    def run" gives four spaces. When the
    // line starts with other code at the margin, as in "class A { x; }", nothing is left and one
    // indent unit is used.
    const std::string_view indent = text::leading_whitespace(text.substr(ls, start - ls));
    if (!indent.empty()) return std::string(indent);
  }
  return edit::indent_unit(style);
}

tl::expected<Insertion, error::QorError> insertion_offset(std::string_view text, std::string_view position,
                                                          const MemberContainer& container, LangId lang,
                                                          std::string_view indent, std::string_view scope,
                                                          std::string_view file) {
  auto pos = parse_position(position);
  if (!pos) return tl::unexpected(pos.error());
  const Member* member = nullptr;
  if (pos->where == Where::Before || pos->where == Where::After) {
    // Where several members share a name, as overloads do, the first in the text is taken.
    auto it = std::find_if(container.members.begin(), container.members.end(),
                           [&](const Member& m) { return m.name == pos->member; });
    if (it == container.members.end()) {
      return tl::unexpected(error::MemberNotFound{std::string(pos->member), std::string(scope), std::string(file)});
    }
    member = &*it;
  }
  const bool python = lang == LangId::Python;
  // Checked after the name lookup, so an unknown member is reported first, and before the Python
  // placement below, which counts on statements having lines of their own.
  if (python && python_suite_on_header_line(text, container)) {
    return tl::unexpected(error::InvalidRequest{fmt::format(
        "add_member: the body of '{}' is written on its header's line; put it on lines of its own first", scope)});
  }
  if (member) return beside_member(text, container, *member, pos->where, indent, !python);
  if (pos->where == Where::First) return python ? python_first(text, container) : brace_first(text, container, indent);
  return python ? python_last(text, container) : brace_last(text, container, indent);
}

std::string format_member(std::string_view code, std::string_view indent) {
  std::vector<std::string_view> lines;
  while (!code.empty()) {
    const std::size_t nl = code.find('\n');
    std::string_view line = code.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == npos) break;
    code.remove_prefix(nl + 1);
  }
  if (lines.empty()) return "\n";
  // The indentation shared by the lines that are not blank is cut and the new one put in its
  // place, so nesting survives: with lines indented by 4 and 8 spaces and an indent of 2, common
  // is 4 spaces and they come out at 2 and 6.
  std::optional<std::string_view> common;
  for (std::string_view line : lines) {
    if (blank(line, 0, line.size())) continue;
    const std::string_view own = text::leading_whitespace(line);
    if (!common) {
      common = own;
      continue;
    }
    // Compared character by character, so a tab on one line and spaces on another share nothing
    // and both are kept.
    std::size_t k = 0;
    while (k < common->size() && k < own.size() && (*common)[k] == own[k]) ++k;
    common = common->substr(0, k);
  }
  std::string out;
  for (std::string_view line : lines) {
    // Blank lines come out empty, without trailing spaces. The test is the same as above, so
    // common is set whenever it is read.
    if (!blank(line, 0, line.size())) {
      out += indent;
      out += line.substr(common->size());
    }
    out += '\n';
  }
  return out;
}

tl::expected<edit::TextEdit, error::QorError> insert_member(std::string_view text, TSNode root, LangId lang,
                                                                   const AddMemberParams& p) {
  ContainerSearch search = find_container(root, text, p.scope, lang);
  if (!search.container) return tl::unexpected(error::ScopeNotFound{p.scope, std::move(search.available), p.file});
  const MemberContainer& c = *search.container;
  // Computed once, since the same indentation must serve both the text carried on after a break
  // and the member itself.
  const std::string indent = member_indent(text, c.members, edit::detect_indent_style(text, lang));
  auto where = insertion_offset(text, p.position, c, lang, indent, p.scope, p.file);
  if (!where) return tl::unexpected(where.error());
  // format_member ends in a newline, so the text in after already starts on a line of its own.
  return edit::TextEdit{where->start, where->end, where->before + format_member(p.code, indent) + where->after};
}

}  // namespace qor::refactor::add_member
