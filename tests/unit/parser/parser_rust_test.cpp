// Symbols of Rust sources: every field of every symbol for small fixtures: visibility modifiers,
// impl blocks and trait impls with their labels and implemented types (generic, scoped and
// reference types), trait and module functions that are not symbols, doc comments and attributes
// in the range.

#include <gtest/gtest.h>

#include "parser/extract_rust.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

// A method of an impl block: the label is its scope, the implemented type its parent.
Symbol method(std::string name, SymbolRange range, std::string signature, std::optional<std::string> label,
              std::optional<std::string> type, bool exported = false) {
  // The scope chain goes in empty because S takes only one scope argument, while an impl method
  // may need a label and a parent that differ, so both are filled in below.
  Symbol s = S(std::move(name), K::Method, range, std::move(signature), {}, exported);
  // Without a label the chain stays empty, as for `impl fmt::Debug for &str`, where neither the
  // scoped trait nor the reference type is collected.
  if (label) s.scope_chain.push_back(*label);
  // This assignment also runs for nullopt, so a method without an implemented type ends up with no
  // parent. For `impl Display for Cache` the label is "Display for Cache" but the parent is just
  // "Cache".
  s.parent = std::move(type);
  return s;
}

// A range is start row, start column, end row, end column, counted from zero with the end column
// just past the last byte: `fn tidy() {}` on the fourth line is {3, 0, 3, 12}. A signature stops
// before a body that opens on its first line and runs on, but keeps a body closed on that line. A
// trait or type that is not collected drops out of the label, and what remains serves as both
// label and parent: `impl Store for &Cache` leaves "Store" for both. Functions directly in a
// module are absent, yet a struct there and a function nested in a function are expected.
const test::SymbolCase kCases[] = {
    {"free_functions_and_visibility", "a.rs",
     "pub fn run(config: Config) -> Result<()> {\n"
     "    Ok(())\n"
     "}\n"
     "fn tidy() {}\n",
     {S("run", K::Function, {0, 0, 2, 1}, "pub fn run(config: Config) -> Result<()>", {}, true),
      S("tidy", K::Function, {3, 0, 3, 12}, "fn tidy() {}")}},
    {"struct_enum_trait", "a.rs",
     "pub(crate) struct Cache {\n"
     "    n: u32,\n"
     "}\n"
     "enum State {\n"
     "    On,\n"
     "}\n"
     "pub trait Store {\n"
     "    fn name(&self) -> &str {\n"
     "        \"s\"\n"
     "    }\n"
     "    fn get(&self);\n"
     "}\n",
     {S("Cache", K::Struct, {0, 0, 2, 1}, "pub(crate) struct Cache", {}, true),
      S("State", K::Enum, {3, 0, 5, 1}, "enum State"),
      S("Store", K::Interface, {6, 0, 11, 1}, "pub trait Store", {}, true)}},
    {"inherent_impl", "a.rs",
     "impl Cache {\n"
     "    pub fn new() -> Self {\n"
     "        Cache { n: 0 }\n"
     "    }\n"
     "    fn evict(&mut self) {}\n"
     "    const LIMIT: u32 = 8;\n"
     "}\n",
     {method("new", {1, 4, 3, 5}, "pub fn new() -> Self", "Cache", "Cache", true),
      method("evict", {4, 4, 4, 26}, "fn evict(&mut self) {}", "Cache", "Cache")}},
    {"trait_impl", "a.rs",
     "impl Display for Cache {\n"
     "    fn fmt(&self, f: &mut Formatter) -> fmt::Result {\n"
     "        Ok(())\n"
     "    }\n"
     "}\n",
     {method("fmt", {1, 4, 3, 5}, "fn fmt(&self, f: &mut Formatter) -> fmt::Result", "Display for Cache", "Cache")}},
    {"generic_trait_impl", "a.rs",
     "impl<T> From<T> for Wrapper<T> {\n"
     "    fn from(t: T) -> Self { Wrapper(t) }\n"
     "}\n",
     {method("from", {1, 4, 1, 40}, "fn from(t: T) -> Self { Wrapper(t) }", "From<T> for Wrapper<T>", "Wrapper<T>")}},
    {"scoped_trait_path_is_not_collected", "a.rs",
     "impl fmt::Display for Cache {\n"
     "    fn fmt(&self) {}\n"
     "}\n",
     {method("fmt", {1, 4, 1, 20}, "fn fmt(&self) {}", "Cache", "Cache")}},
    {"reference_type_is_not_collected", "a.rs",
     "impl Store for &Cache {\n"
     "    fn get(&self) {}\n"
     "}\n",
     {method("get", {1, 4, 1, 20}, "fn get(&self) {}", "Store", "Store")}},
    {"impl_without_named_type", "a.rs",
     "impl fmt::Debug for &str {\n"
     "    pub fn f() {}\n"
     "}\n",
     {method("f", {1, 4, 1, 17}, "pub fn f() {}", std::nullopt, std::nullopt, true)}},
    {"module_and_nested_functions", "a.rs",
     "mod tests {\n"
     "    fn t() {}\n"
     "    struct Inner;\n"
     "}\n"
     "fn outer() {\n"
     "    fn inner() {}\n"
     "}\n",
     {S("Inner", K::Struct, {2, 4, 2, 17}, "struct Inner;"),
      S("outer", K::Function, {4, 0, 6, 1}, "fn outer()"),
      S("inner", K::Function, {5, 4, 5, 17}, "fn inner() {}")}},
    {"items_that_are_no_symbols", "a.rs",
     "type Id = u64;\n"
     "const MAX: usize = 8;\n"
     "static NAME: &str = \"x\";\n"
     "macro_rules! m { () => {} }\n"
     "union U { a: u32 }\n",
     {}},
    {"doc_comments_and_attribute_in_range", "a.rs",
     "// plain\n"
     "/// Doc.\n"
     "/// More.\n"
     "#[inline]\n"
     "pub fn fast() {}\n",
     {S("fast", K::Function, {1, 0, 4, 16}, "pub fn fast() {}", {}, true)}},
    {"two_impls_with_the_same_method", "a.rs",
     "impl A {\n"
     "    fn new() {}\n"
     "}\n"
     "impl A {\n"
     "    fn new() {}\n"
     "}\n",
     {method("new", {1, 4, 1, 15}, "fn new() {}", "A", "A"), method("new", {4, 4, 4, 15}, "fn new() {}", "A", "A")}},
};

// Only the TEST_P below uses this fixture. Its instantiated suite carries the prefix "Cases/", so
// the plain TEST further down can share the name RustSymbols without mixing fixture classes in one
// suite.
class RustSymbols : public ::testing::TestWithParam<test::SymbolCase> {};

TEST_P(RustSymbols, ExtractsEveryField) { test::expect_case_symbols(GetParam()); }

// The name function supplies each test's suffix, and GoogleTest requires those to be unique, so a
// new row needs a name that no other row has.
INSTANTIATE_TEST_SUITE_P(Cases, RustSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

// This compares the length of the query and not its text, so a deliberate edit that changes the
// length needs the number changed with it.
TEST(RustSymbols, QueryTextIsTheFixedOne) { EXPECT_EQ(rust_symbol_query().size(), 484u); }

}  // namespace
}  // namespace qor::parser
