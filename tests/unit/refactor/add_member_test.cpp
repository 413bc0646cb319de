/*
 * Checks two edits of source text, a member put into the body of a class-like container and
 * derives put on a Rust struct or enum, by comparing the exact text that results. For members, the
 * text is parsed, the insertion is computed as a change to one byte range, and the helper applies
 * it; a refusal comes back as an error with its code and message. For derives, the item is looked
 * up by name first, because the edit needs the start offset that the lookup returns. Each row
 * parses its own text, so the tests share no state beyond the constant tables.
 */
#include "refactor/add_member.h"

#include <gtest/gtest.h>

#include "refactor/add_derive.h"
#include "parser/fresh_parse.h"

namespace qor::refactor {
namespace {

using parser::LangId;

// Returns the whole edited text, or the error unchanged, so that the tables for success and
// refusal can share it. The file is called "f" in the parameters, which is the name the refusal
// messages repeat.
tl::expected<std::string, error::QorError> add(LangId lang, std::string_view text, std::string scope,
                                               std::string code, std::string position = "last") {
  auto tree = parser::parse_with_fresh_parser(lang, text, "<test>");
  // The check is an EXPECT because an ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(tree.has_value());
  add_member::AddMemberParams p{"f", std::move(scope), std::move(code), std::move(position)};
  auto change = add_member::insert_member(text, tree->root(), lang, p);
  if (!change) return tl::unexpected(change.error());
  // The change holds offsets into the text that was parsed, so it has to be applied to that same
  // text and not to one edited in between.
  return edit::replace_byte_range(text, change->start, change->end, change->replacement);
}

// scope names the container, and position is first, last, before:name or after:name. code is
// written without regard to the container's indentation, and after is the complete file wanted,
// untouched parts included.
struct MemberCase {
  const char* name;
  LangId lang;
  const char* before;
  const char* scope;
  const char* code;
  const char* position;
  const char* after;
};

// The indentation the code lines share is removed before that of the members is added. In
// common_indentation_removed_blank_line_kept the shared part is two spaces, so a lands at 4 and b,
// two deeper, at 6, while the blank line gets no trailing spaces. In tabs_without_members there is
// no member to copy from, and the line wanted starts with a tab like the rest of that file.
const MemberCase kMemberCases[] = {
    // The code keeps its own nesting below the member indentation.
    {"python_method_keeps_its_body_indented", LangId::Python, "class A:\n    def a(self):\n        return 0\n", "A",
     "def b(self):\n    return 1", "last",
     "class A:\n    def a(self):\n        return 0\n    def b(self):\n        return 1\n"},
    {"common_indentation_removed_blank_line_kept", LangId::Python, "class A:\n    x = 1\n", "A",
     "  a = 1\n\n    b = 2\n", "last", "class A:\n    x = 1\n    a = 1\n\n      b = 2\n"},
    {"crlf_code_gets_newlines", LangId::Python, "class A:\n    x = 1\n", "A", "def b(self):\r\n    return 1\r\n",
     "first", "class A:\n    def b(self):\n        return 1\n    x = 1\n"},
    {"empty_code_is_an_empty_line", LangId::Python, "class A:\n    x = 1\n", "A", "", "first",
     "class A:\n\n    x = 1\n"},
    // Decorators and attributes stay with the member they belong to.
    {"ts_before_goes_above_decorators", LangId::TypeScript, "class A {\n  @Dec()\n  bar() {}\n}\n", "A", "baz() {}",
     "before:bar", "class A {\n  baz() {}\n  @Dec()\n  bar() {}\n}\n"},
    {"rust_before_goes_above_attributes_and_comments_among_them", LangId::Rust,
     "impl A {\n    fn e() {}\n    #[inline]\n    /// Doc.\n    fn f() {}\n}\n", "A", "fn g() {}", "before:f",
     "impl A {\n    fn e() {}\n    fn g() {}\n    #[inline]\n    /// Doc.\n    fn f() {}\n}\n"},
    {"rust_field_before_goes_above_its_attribute", LangId::Rust,
     "struct P {\n    #[allow(dead_code)]\n    x: i32,\n}\n", "P", "w: i32,", "before:x",
     "struct P {\n    w: i32,\n    #[allow(dead_code)]\n    x: i32,\n}\n"},
    // The docstring stays the class's first statement.
    {"python_first_goes_below_the_docstring", LangId::Python, "class A:\n    \"\"\"Doc.\"\"\"\n    x = 1\n", "A",
     "y = 2", "first", "class A:\n    \"\"\"Doc.\"\"\"\n    y = 2\n    x = 1\n"},
    {"python_first_below_a_comment_on_the_header", LangId::Python, "class A:  # note\n    x = 1\n", "A", "y = 2",
     "first", "class A:  # note\n    y = 2\n    x = 1\n"},
    {"python_last_after_a_lone_docstring", LangId::Python, "class A:\n    \"\"\"Doc.\"\"\"\n\nz = 0\n", "A", "y = 2",
     "last", "class A:\n    \"\"\"Doc.\"\"\"\n    y = 2\n\nz = 0\n"},
    {"python_decorated_class_found", LangId::Python, "@d\n@e\nclass A:\n    x = 1\n", "A", "y = 2", "last",
     "@d\n@e\nclass A:\n    x = 1\n    y = 2\n"},
    {"python_after_the_last_member_at_the_end_of_the_file", LangId::Python, "class A:\n    def a(self):\n        return 0",
     "A", "y = 2", "after:a", "class A:\n    def a(self):\n        return 0\n    y = 2\n"},
    // Bodies that share a line with their braces are broken inside the body.
    {"one_line_body_first", LangId::TypeScript, "class A { x = 1; }\n", "A", "y = 2;", "first",
     "class A {\n  y = 2;\n  x = 1; }\n"},
    {"one_line_body_last", LangId::TypeScript, "class A { x = 1; }\n", "A", "y = 2;", "last",
     "class A { x = 1;\n  y = 2;\n}\n"},
    {"one_line_body_after_keeps_the_semicolon", LangId::TypeScript, "class A { x = 1; z = 3; }\n", "A", "y = 2;",
     "after:x", "class A { x = 1;\n  y = 2;\n  z = 3; }\n"},
    {"one_line_body_before", LangId::TypeScript, "class A { x = 1; z = 3; }\n", "A", "y = 2;", "before:z",
     "class A { x = 1;\n  y = 2;\n  z = 3; }\n"},
    {"empty_one_line_body", LangId::JavaScript, "  class A {}\n", "A", "m() {}", "first",
     "  class A {\n  m() {}\n  }\n"},
    {"member_on_the_brace_line_first", LangId::Rust, "struct P { x: i32,\n    y: i32,\n}\n", "P", "w: i32,", "first",
     "struct P {\n    w: i32,\n    x: i32,\n    y: i32,\n}\n"},
    {"comment_after_the_brace_is_no_member", LangId::TypeScript, "class A { // c\n  x = 1;\n}\n", "A", "y = 2;",
     "first", "class A { // c\n  y = 2;\n  x = 1;\n}\n"},
    {"python_statements_sharing_a_line", LangId::Python, "class A:\n    x = {}; z = 3\n", "A", "y = 2", "after:x",
     "class A:\n    x = {};\n    y = 2\n    z = 3\n"},
    // Containers per language.
    {"rust_impl_wins_over_an_earlier_struct", LangId::Rust, "struct P {\n    x: i32,\n}\nimpl P {\n    fn a() {}\n}\n",
     "P", "fn b() {}", "last", "struct P {\n    x: i32,\n}\nimpl P {\n    fn a() {}\n    fn b() {}\n}\n"},
    {"rust_trait_impl_named_by_its_type", LangId::Rust,
     "struct P;\nimpl<T> From<T> for Q<T> {\n    fn from(_: T) -> Self { todo!() }\n}\n", "Q", "fn g() {}", "first",
     "struct P;\nimpl<T> From<T> for Q<T> {\n    fn g() {}\n    fn from(_: T) -> Self { todo!() }\n}\n"},
    {"go_struct_after_a_field", LangId::Go, "type P struct {\n\tX int\n\tZ int\n}\n", "P", "Y int", "after:X",
     "type P struct {\n\tX int\n\tY int\n\tZ int\n}\n"},
    {"exported_class", LangId::TypeScript, "export class A {\n    x = 1;\n}\n", "A", "y = 2;", "after:x",
     "export class A {\n    x = 1;\n    y = 2;\n}\n"},
    {"tabs_without_members", LangId::TypeScript, "function f() {\n\treturn 1;\n}\nclass A {\n}\n", "A", "m() {}",
     "last", "function f() {\n\treturn 1;\n}\nclass A {\n\tm() {}\n}\n"},
};

class AddMemberCase : public ::testing::TestWithParam<MemberCase> {};

TEST_P(AddMemberCase, InsertsInsideTheBody) {
  const MemberCase& c = GetParam();
  auto out = add(c.lang, c.before, c.scope, c.code, c.position);
  // The text is read through *out from here on, which is undefined when it holds an error, so the
  // test has to stop at this point.
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, c.after);
  // What qor writes must parse: the write would roll it back otherwise.
  auto tree = parser::parse_with_fresh_parser(c.lang, *out, "<test>");
  ASSERT_TRUE(tree.has_value());
  // Tree-sitter returns a tree even for broken source, so having a tree proves little; the error
  // flag on the root tells whether the inserted code fits where it was put.
  EXPECT_FALSE(ts_node_has_error(tree->root())) << *out;
}

INSTANTIATE_TEST_SUITE_P(Table, AddMemberCase, ::testing::ValuesIn(kMemberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// code is the error code wanted here, not source text as in MemberCase, and position comes before
// it. The rows are filled by order, and as these fields are all strings, the compiler would not
// notice a swap.
struct RefusalCase {
  const char* name;
  LangId lang;
  const char* text;
  const char* scope;
  const char* position;
  const char* code;
  const char* message;
};

// The scope is looked up before the position is judged: with scope B and position LAST both wrong,
// the answer is scope_not_found. "after:" is a valid position with an empty name, so it fails
// later, as member_not_found. The names offered can include an item that cannot take members:
// asking for the Rust unit struct P fails and still lists P. In TypeScript the nested class B and
// the abstract class C are not listed at all.
const RefusalCase kRefusals[] = {
    {"capitalised_position", LangId::Python, "class A:\n    x = 1\n", "A", "First", "invalid_request",
     "invalid request: add_member: invalid position 'First', expected first|last|before:name|after:name"},
    {"before_without_colon", LangId::Python, "class A:\n    x = 1\n", "A", "before", "invalid_request",
     "invalid request: add_member: invalid position 'before', expected first|last|before:name|after:name"},
    {"unknown_scope_wins_over_bad_position", LangId::Python, "class A:\n    x = 1\n", "B", "LAST", "scope_not_found",
     "scope 'B' not found in f, available: [A]"},
    {"no_containers", LangId::C, "int x;\n", "A", "last", "scope_not_found", "scope 'A' not found in f (no scopes available)"},
    {"empty_member_name", LangId::Python, "class A:\n    x = 1\n", "A", "after:", "member_not_found",
     "member '' not found in scope 'A' in f"},
    {"unit_struct_listed_not_a_container", LangId::Rust, "struct P;\n", "P", "last", "scope_not_found",
     "scope 'P' not found in f, available: [P]"},
    {"go_interface_listed_not_a_container", LangId::Go, "type I interface {\n\tM()\n}\n", "I", "last",
     "scope_not_found", "scope 'I' not found in f, available: [I]"},
    {"nested_and_abstract_classes_are_not_containers", LangId::TypeScript,
     "class A {}\nfunction f() { class B {} }\nabstract class C {}\nexport class D {}\n", "B", "last",
     "scope_not_found", "scope 'B' not found in f, available: [A, D]"},
    {"python_suite_on_the_header_line", LangId::Python, "class A: x = 1\n", "A", "last", "invalid_request",
     "invalid request: add_member: the body of 'A' is written on its header's line; put it on lines of its own first"},
};

class AddMemberRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AddMemberRefusal, Answers) {
  const RefusalCase& c = GetParam();
  // One fixed piece of code serves all rows, since no message wanted quotes it.
  auto out = add(c.lang, c.text, c.scope, "y = 2", c.position);
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_EQ(out.error().code(), c.code);
  EXPECT_EQ(out.error().message(), c.message);
}

// The prefix Table can be used again because the suite's name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Table, AddMemberRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- add_derive ---

struct DeriveCase {
  const char* name;
  const char* before;
  const char* target;
  std::vector<std::string> derives;
  const char* after;
  std::vector<std::string> reported;
};

// Derives already there keep their places and new ones are appended: Clone and Debug asked on a
// list with Debug give Debug, Clone. A name already in the list is not added, but the list is
// still written anew, so "Debug,Clone" gains its space. A new attribute takes the names as given,
// repeats included, and goes directly above the item, below its doc comments and other attributes.
// The search for an existing list must stop at the item before, or P would extend the derive of A.
const DeriveCase kDeriveCases[] = {
    {"extends_the_existing_list", "#[derive(Debug)]\nstruct Point;\n", "Point", {"Clone", "Debug"},
     "#[derive(Debug, Clone)]\nstruct Point;\n", {"Debug", "Clone"}},
    // A doc comment between the attribute and the item does not hide the attribute.
    {"doc_comment_between", "#[derive(Debug)]\n/// Doc\nstruct P;\n", "P", {"Debug"},
     "#[derive(Debug)]\n/// Doc\nstruct P;\n", {"Debug"}},
    {"comments_between", "#[derive(Debug)]\n// note\n/* block */\nenum E { A }\n", "E", {"PartialEq"},
     "#[derive(Debug, PartialEq)]\n// note\n/* block */\nenum E { A }\n", {"Debug", "PartialEq"}},
    {"spacing_normalised", "#[derive(Debug,Clone)]\nstruct P;\n", "P", {"Clone"}, "#[derive(Debug, Clone)]\nstruct P;\n",
     {"Debug", "Clone"}},
    {"other_attribute_kept", "#[repr(C)]\n#[derive(Debug)]\nstruct P;\n", "P", {"Copy"},
     "#[repr(C)]\n#[derive(Debug, Copy)]\nstruct P;\n", {"Debug", "Copy"}},
    {"new_attribute_keeps_indentation_and_repeats", "    struct P;\n", "P", {"Debug", "Debug"},
     "    #[derive(Debug, Debug)]\n    struct P;\n", {"Debug", "Debug"}},
    {"another_items_derive_is_not_taken", "#[derive(Debug)]\nstruct A;\nstruct P;\n", "P", {"Clone"},
     "#[derive(Debug)]\nstruct A;\n#[derive(Clone)]\nstruct P;\n", {"Clone"}},
    {"new_attribute_below_doc_comment", "/// Doc\n#[repr(C)]\nstruct P;\n", "P", {"Clone"},
     "/// Doc\n#[repr(C)]\n#[derive(Clone)]\nstruct P;\n", {"Clone"}},
    {"first_of_two_items", "struct P;\nstruct P;\n", "P", {"Eq"}, "#[derive(Eq)]\nstruct P;\nstruct P;\n", {"Eq"}},
};

class AddDeriveCase : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(AddDeriveCase, MergesOrInserts) {
  const DeriveCase& c = GetParam();
  auto tree = parser::parse_with_fresh_parser(LangId::Rust, c.before, "<test>");
  ASSERT_TRUE(tree.has_value());
  const auto lookup = add_derive::find_target_item(tree->root(), c.before, c.target);
  // The offset is dereferenced below, so a failed lookup has to end the test here.
  ASSERT_TRUE(lookup.item_start.has_value());
  // The start offset belongs to this tree and this text; after any edit the item would have to be
  // looked up anew.
  const auto edit = add_derive::apply_derives(c.before, tree->root(), *lookup.item_start, c.derives);
  EXPECT_EQ(edit.text, c.after);
  // The list is compared apart from the text, because it is returned on its own and could differ
  // from what was written.
  EXPECT_EQ(edit.derives, c.reported);
}

INSTANTIATE_TEST_SUITE_P(Table, AddDeriveCase, ::testing::ValuesIn(kDeriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Deep exists but sits inside a module, so it is neither found nor offered, and the union is left
// out as well. The names come in document order and are not made unique, hence S twice.
TEST(AddDeriveLookup, ListsOnlyTopLevelStructsAndEnums) {
  const std::string text = "mod inner { struct Deep; }\nunion U { a: u8 }\nenum E { A }\nstruct S;\nstruct S;\n";
  auto tree = parser::parse_with_fresh_parser(LangId::Rust, text, "<test>");
  ASSERT_TRUE(tree.has_value());
  const auto missing = add_derive::find_target_item(tree->root(), text, "Deep");
  EXPECT_FALSE(missing.item_start.has_value());
  EXPECT_EQ(missing.names, (std::vector<std::string>{"E", "S", "S"}));
}

}  // namespace
}  // namespace qor::refactor
