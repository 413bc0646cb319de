// Symbols of Zig sources: every field of every symbol for small fixtures: functions and methods in
// nested containers, container kinds, opaque and anonymous containers, the constant filter
// (pub, var, export, locals, repeated names), tests named by strings and identifiers, doc comments.

#include <gtest/gtest.h>

#include "parser/extract_zig.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

// A test stays a function inside a container, with the container as scope and parent.
Symbol scoped_function(std::string name, SymbolRange range, std::string signature, std::vector<std::string> scope) {
  // Only the kind is fixed here. A `fn` in a named container is expected as a Method, but `test
  // "inner"` inside S is a Function that still carries the scope {"S"}.
  return S(std::move(name), K::Function, range, std::move(signature), std::move(scope));
}

// No row passes an exported flag, not even for `pub` items. A container's range runs through the
// closing semicolon, so List ends at {5, 2}. Nested containers carry no scope of their own, but
// their functions list the whole path from the outside in: B stands alone, while f has {"A", "B"}.
// An opaque type gives no symbol yet still lends its name as scope, so close is a Method under
// "Handle". A struct returned from a function has no name to lend, so push becomes a plain
// Function. Of two local constants called limit, only the first is expected.
const test::SymbolCase kCases[] = {
    {"top_level_function", "a.zig",
     "pub fn main() !void {\n"
     "}\n",
     {S("main", K::Function, {0, 0, 1, 1}, "pub fn main() !void")}},
    {"struct_with_method", "a.zig",
     "pub const List = struct {\n"
     "    items: []u8,\n"
     "    pub fn init() List {\n"
     "        return undefined;\n"
     "    }\n"
     "};\n",
     {S("List", K::Struct, {0, 0, 5, 2}, "pub const List = struct"),
      S("init", K::Method, {2, 4, 4, 5}, "pub fn init() List", {"List"})}},
    {"nested_containers", "a.zig",
     "const A = struct {\n"
     "    const B = struct {\n"
     "        fn f() void {}\n"
     "    };\n"
     "};\n",
     {S("A", K::Struct, {0, 0, 4, 2}, "const A = struct"),
      S("B", K::Struct, {1, 4, 3, 6}, "const B = struct"),
      S("f", K::Method, {2, 8, 2, 22}, "fn f() void {}", {"A", "B"})}},
    {"enum_and_union", "a.zig",
     "const Color = enum(u8) { red, green };\n"
     "const Value = union(enum) { int: i64, none };\n",
     {S("Color", K::Enum, {0, 0, 0, 38}, "const Color = enum(u8) { red, green };"),
      S("Value", K::TypeAlias, {1, 0, 1, 45}, "const Value = union(enum) { int: i64, none };")}},
    {"opaque_is_a_container_but_no_symbol", "a.zig",
     "const Handle = opaque {\n"
     "    pub fn close(h: *Handle) void {}\n"
     "};\n",
     {S("close", K::Method, {1, 4, 1, 36}, "pub fn close(h: *Handle) void {}", {"Handle"})}},
    {"constant_filter", "a.zig",
     "const std = @import(\"std\");\n"
     "const max_len: usize = 256;\n"
     "pub const version = \"1.0\";\n"
     "var counter: u32 = 0;\n"
     "export const magic = 7;\n",
     {S("std", K::Variable, {0, 0, 0, 27}, "const std = @import(\"std\");"),
      S("max_len", K::Variable, {1, 0, 1, 27}, "const max_len: usize = 256;")}},
    {"local_constants_count_once", "a.zig",
     "fn run() void {\n"
     "    const limit = 3;\n"
     "}\n"
     "fn again() void {\n"
     "    const limit = 4;\n"
     "}\n",
     {S("run", K::Function, {0, 0, 2, 1}, "fn run() void"),
      S("limit", K::Variable, {1, 4, 1, 20}, "const limit = 3;"),
      S("again", K::Function, {3, 0, 5, 1}, "fn again() void")}},
    {"tests", "a.zig",
     "test \"parses empty input\" {\n"
     "}\n"
     "test parseHeader {\n"
     "}\n"
     "const S = struct {\n"
     "    test \"inner\" {}\n"
     "};\n",
     {S("parses empty input", K::Function, {0, 0, 1, 1}, "test \"parses empty input\""),
      S("parseHeader", K::Function, {2, 0, 3, 1}, "test parseHeader"),
      S("S", K::Struct, {4, 0, 6, 2}, "const S = struct"),
      scoped_function("inner", {5, 4, 5, 19}, "test \"inner\" {}", {"S"})}},
    {"anonymous_struct_adds_no_scope", "a.zig",
     "fn Stack(comptime T: type) type {\n"
     "    return struct {\n"
     "        fn push() void {}\n"
     "    };\n"
     "}\n",
     {S("Stack", K::Function, {0, 0, 4, 1}, "fn Stack(comptime T: type) type"),
      S("push", K::Function, {2, 8, 2, 25}, "fn push() void {}")}},
    {"doc_comment_in_range", "a.zig",
     "/// Starts it.\n"
     "pub fn start() void {}\n",
     {S("start", K::Function, {0, 0, 1, 22}, "pub fn start() void {}")}},
};

// The fixture adds no state, so rows cannot affect one another through it; it only ties the
// parameter type to the suite name that TEST_P and the instantiation must both use.
class ZigSymbols : public ::testing::TestWithParam<test::SymbolCase> {};

// The body runs once for each row and hands the whole row to the shared helper, so a new case
// needs only a new table entry.
TEST_P(ZigSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }

// ValuesIn takes its own copy of the rows. The last argument turns a row into its test's suffix,
// which has to be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, ZigSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

// Only the size is checked, so a change to the query that adds or removes characters has to update
// this number as well.
TEST(ZigSymbols, QueryTextIsTheFixedOne) { EXPECT_EQ(zig_symbol_query().size(), 629u); }

}  // namespace
}  // namespace qor::parser
