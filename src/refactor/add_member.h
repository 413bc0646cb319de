// What add_member inserts and where: the agent's code as a new member of a named container: a
// TypeScript, TSX or JavaScript class, a Python class, a Rust impl block (or, without one, the
// struct) or a Go struct. The container's body is found in a fresh syntax tree, the code is
// re-indented to the body's members and inserted first, last, or beside a named member. The edit
// only adds text (and, where a body shares a line with its braces, breaks that line inside the
// body); the command hands it to the write road like every edit.
//
// Pure over a text and a tree parsed from exactly that text; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "edit/primitives.h"
#include "parser/extract.h"
#include "parser/languages.h"
#include "support/error.h"

namespace qor::refactor::add_member {

// The request's parameters, read by the command's reader.
struct AddMemberParams {
  std::string file;                // required
  std::string scope;               // required: the container's name, compared exactly
  std::string code;                // required: the member's text, one or more lines
  std::string position = "last";   // "first", "last", "before:NAME", "after:NAME"; a non-string is absent
};

struct Member {
  std::string name;  // may be empty (a comment or decorator in a class body, an embedded Go field)
  std::uint32_t start_byte = 0, end_byte = 0;
  TSNode node{};
};

struct MemberContainer {
  TSNode body{};  // the node whose children are the members
  std::uint32_t body_start = 0, body_end = 0;
  std::vector<Member> members;  // document order
};

struct ContainerSearch {
  std::optional<MemberContainer> container;
  std::vector<std::string> available;  // every container name met, in document order
};
ContainerSearch find_container(TSNode root, std::string_view text, std::string_view scope, parser::LangId lang);

// The indentation of the first member's line, or one level of `style` when there is none to copy.
std::string member_indent(std::string_view text, const std::vector<Member>& members, edit::IndentStyle style);

// Where the member goes: the bytes [start, end) (white space at a line break, else empty) are
// replaced by `before`, the member text, then `after`.
struct Insertion {
  std::size_t start = 0, end = 0;
  std::string before, after;
};
// InvalidRequest for a position of another form and for a Python body written on its header's
// line; MemberNotFound for "before:"/"after:" naming no member.
tl::expected<Insertion, error::QorError> insertion_offset(std::string_view text, std::string_view position,
                                                          const MemberContainer& container, parser::LangId lang,
                                                          std::string_view indent, std::string_view scope,
                                                          std::string_view file);

// The code's lines re-indented: the indentation common to its non-blank lines is replaced by
// `indent` (deeper lines keep their extra depth), blank lines are empty, every line ends in "\n"
// ("\r\n" too becomes "\n"). Empty code gives "\n".
std::string format_member(std::string_view code, std::string_view indent);

// The tree helpers the member collectors use.
using parser::child_text_by_kinds;
using parser::first_child_of_kind;

// The change that inserts the member, from the tree of exactly that text; ScopeNotFound (with the
// containers met) and the errors of `insertion_offset`.
tl::expected<edit::TextEdit, error::QorError> insert_member(std::string_view text, TSNode root,
                                                                   parser::LangId lang, const AddMemberParams& p);

}  // namespace qor::refactor::add_member
