// The symbol resolver: a name found in its own file, through local export aliases, named, aliased
// and star re-exports and the default export, with cycles and over-long chains cut, and never
// leading outside the project when the project is restricted to its root.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "parser/resolver.h"

#include "callgraph/resolve_js_import.h"
#include "parser/symbol_cache.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Writes small modules into a temporary directory, asks the resolver for a name in one of them and
// compares the candidates it returns. The helpers flatten each candidate, or the error, into a
// string so that expectations stay short. One parser serves both the resolver and the cache check,
// and it is declared before the resolver because members are initialised in that order. Files must
// be on disk before a name is resolved or a path is made canonical. Most tests use the open
// policy; the one about project roots passes its own.
struct ResolverFixture : ::testing::Test {
  // GoogleTest builds a new fixture object for each test, so files and cached symbols do not carry
  // over from one to the next.
  TempDir dir;
  FileParser parser;
  ParserSymbolResolver resolver{parser, callgraph::resolve_js_import};
  // The restriction is off and there is no root, so the location of a file does not limit what is
  // followed.
  paths::PathPolicy open_policy{false, std::nullopt};

  // Returns the path as joined, without resolving links, which lets a test compare it with the
  // path it passed in.
  fs::path write(std::string_view name, std::string_view text) {
    fs::path p = dir / name;
    // Lets a name contain directories, such as `ui/widget.ts`.
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
    return p;
  }
  // fs::canonical throws if the path does not exist, so call this only after the file has been
  // written.
  std::string canon(std::string_view name) { return fs::canonical(dir / name).string(); }

  // (file, name, start line) of each candidate.
  std::vector<std::string> resolve(const fs::path& file, std::string_view name) {
    return resolve_with(file, name, open_policy);
  }
  // An error also comes back as a one-element vector. A size of 1 therefore does not prove
  // success, and callers have to look at the text too.
  std::vector<std::string> resolve_with(const fs::path& file, std::string_view name,
                                        const paths::PathPolicy& policy) {
    auto found = resolver.resolve_symbol(file, name, policy);
    if (!found) return {std::string("error: ") + std::string(found.error().code()) + ": " + found.error().message()};
    std::vector<std::string> out;
    // Rows count from zero, so a definition on the first line ends in `|0`.
    for (const auto& m : *found) out.push_back(fmt::format("{}|{}|{}", m.file, m.symbol.name, m.symbol.range.start_line));
    return out;
  }
};

// The re-export is on row 0 and the file's own function on row 1. The single expected entry ends
// in `|1`, so other.ts must not be added as a second candidate.
TEST_F(ResolverFixture, OwnDefinitionWinsOverReexports) {
  write("other.ts", "export function foo() {}\n");
  auto a = write("a.ts", "export { foo } from './other';\nexport function foo() { return 1; }\n");
  EXPECT_EQ(resolve(a, "foo"), std::vector<std::string>{a.string() + "|foo|1"});
}

// One row describes a little project and one question asked of it.
struct ChainCase {
  const char* label;
  // Must not be empty, since the test takes the first entry as the file to ask. The order of the
  // others has no effect on the lookup.
  std::vector<std::pair<const char*, const char*>> files;  // name, text; the first is asked
  const char* name;
  // An error entry must stand alone, because the test returns as soon as it meets one.
  std::vector<std::string> expected;  // "{file name}|{symbol}|{line}", or "error: {code}"
};

// ResolverFixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ReexportChains : public ResolverFixture, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ReexportChains, Resolve) {
  const ChainCase& c = GetParam();
  // All files are written before the lookup, because the first one refers to modules that come
  // later in the list.
  for (const auto& [name, text] : c.files) write(name, text);
  auto got = resolve(dir / c.files.front().first, c.name);
  std::vector<std::string> expected;
  for (const auto& e : c.expected) {
    // Only the code is compared, as a prefix. The message after it can contain the temporary path,
    // which differs between runs.
    if (e.starts_with("error: ")) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with(e)) << got[0];
      return;
    }
    // Splits at the first bar and keeps the bar in the second half: `lib/index.ts|helper|0`
    // becomes the canonical path of lib/index.ts followed by `|helper|0`.
    expected.push_back(canon(e.substr(0, e.find('|'))) + e.substr(e.find('|')));
  }
  // Order counts. In star_reexports_in_order index.ts names b before a, so the candidate from b.ts
  // comes first.
  EXPECT_EQ(got, expected);
}

// Two rows are easily confused: a module that does not exist is skipped and the next export is
// tried, while a file that exists but holds a byte that is not valid UTF-8 ends the lookup with an
// error. In the row with two paths, c.ts is reached through both a.ts and b.ts and still counts
// once.
INSTANTIATE_TEST_SUITE_P(
    Resolver, ReexportChains,
    ::testing::Values(
        ChainCase{"named_reexport",
                  {{"index.ts", "export { Button } from './button';\n"},
                   {"button.tsx", "export function Button() { return null; }\n"}},
                  "Button",
                  {"button.tsx|Button|0"}},
        ChainCase{"aliased_reexport_finds_original",
                  {{"index.ts", "export { Button as PrimaryButton } from './button';\n"},
                   {"button.ts", "export function Button() {}\n"}},
                  "PrimaryButton",
                  {"button.ts|Button|0"}},
        ChainCase{"aliased_reexport_hides_original_name",
                  {{"index.ts", "export { Button as PrimaryButton } from './button';\n"},
                   {"button.ts", "export function Button() {}\n"}},
                  "Button",
                  {"error: symbol_not_found"}},
        ChainCase{"star_reexports_in_order",
                  {{"index.ts", "export * from './b';\nexport * from './a';\n"},
                   {"a.ts", "export class Item {}\n"},
                   {"b.ts", "\nexport interface Item { x: number }\n"}},
                  "Item",
                  {"b.ts|Item|1", "a.ts|Item|0"}},
        ChainCase{"namespace_reexport_adds_nothing",
                  {{"index.ts", "export * as ns from './a';\n"}, {"a.ts", "export class Item {}\n"}},
                  "Item",
                  {"error: symbol_not_found"}},
        ChainCase{"star_cycle_ends",
                  {{"a.ts", "export * from './b';\n"}, {"b.ts", "export * from './a';\n"}},
                  "Thing",
                  {"error: symbol_not_found"}},
        ChainCase{"missing_module_is_skipped",
                  {{"index.ts", "export * from './gone';\nexport * from './here';\n"},
                   {"here.ts", "export const Thing = 1;\n"}},
                  "Thing",
                  {"here.ts|Thing|0"}},
        ChainCase{"absolute_specifier_is_not_followed",
                  {{"index.ts", "export * from '/etc/here';\n"}},
                  "Thing",
                  {"error: symbol_not_found"}},
        ChainCase{"local_alias_in_same_file",
                  {{"a.ts", "const a = 1;\nexport { a as b };\n"}},
                  "b",
                  {"a.ts|a|0"}},
        ChainCase{"imported_then_exported_is_not_followed",
                  {{"index.ts", "import { foo } from './lib';\nexport { foo };\n"},
                   {"lib.ts", "export function foo() {}\n"}},
                  "foo",
                  {"error: symbol_not_found"}},
        ChainCase{"two_paths_to_one_definition_yield_it_once",
                  {{"index.ts", "export * from './a';\nexport * from './b';\n"},
                   {"a.ts", "export * from './c';\n"},
                   {"b.ts", "export { Gadget } from './c';\n"},
                   {"c.ts", "export class Gadget {}\n"}},
                  "Gadget",
                  {"c.ts|Gadget|0"}},
        ChainCase{"emitted_js_extension_and_index_file",
                  {{"index.js", "export { Widget } from './ui/widget.js';\nexport * from './lib';\n"},
                   {"ui/widget.ts", "export const Widget = () => null;\n"},
                   {"lib/index.ts", "export function helper() {}\n"}},
                  "helper",
                  {"lib/index.ts|helper|0"}},
        ChainCase{"default_named_identifier",
                  {{"w.ts", "function Widget() {}\nexport default Widget;\n"}},
                  "default",
                  {"w.ts|Widget|0"}},
        ChainCase{"default_anonymous_function_is_the_symbol_named_default",
                  {{"index.ts", "export { default } from './w';\n"}, {"w.ts", "export default function () {}\n"}},
                  "default",
                  {"w.ts|default|0"}},
        ChainCase{"default_reexported_by_name",
                  {{"index.ts", "export { default as Widget } from './w';\n"},
                   {"w.ts", "export default class Widget {}\n"}},
                  "Widget",
                  {"w.ts|Widget|0"}},
        ChainCase{"python_file_is_not_followed",
                  {{"a.py", "from b import foo\n"}, {"b.py", "def foo():\n    pass\n"}},
                  "foo",
                  {"error: symbol_not_found"}},
        ChainCase{"unreadable_target_ends_resolution",
                  {{"index.ts", "export * from './bad';\n"}, {"bad.ts", "export const \xff = 1;\n"}},
                  "x",
                  {"error: file_not_found"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each file re-exports everything from the next; only the last defines the name.
TEST_F(ResolverFixture, ChainsLongerThanTenStepsAreCut) {
  // Writes the given number of files and returns the first. With 11 files, ok0 to ok9 re-export
  // and ok10 defines Deep, which makes ten steps; with 12 files it is eleven.
  auto chain = [&](int files, std::string_view prefix) {
    for (int i = 0; i < files - 1; ++i) {
      write(fmt::format("{}{}.ts", prefix, i), fmt::format("export * from './{}{}';\n", prefix, i + 1));
    }
    write(fmt::format("{}{}.ts", prefix, files - 1), "export const Deep = 1;\n");
    return dir / fmt::format("{}0.ts", prefix);
  };
  EXPECT_EQ(resolve(chain(11, "ok"), "Deep").size(), 1u);
  // The size check above would also hold for an error string, so the text has to be checked as
  // well.
  EXPECT_TRUE(resolve(chain(11, "ok"), "Deep")[0].find("|Deep|0") != std::string::npos);
  // The other prefix keeps this chain in files of its own, apart from the shorter one.
  auto too_long = resolve(chain(12, "far"), "Deep");
  ASSERT_EQ(too_long.size(), 1u);
  EXPECT_TRUE(too_long[0].starts_with("error: symbol_not_found")) << too_long[0];
}

// Calls the resolver directly, because the helper would join code and message. The message must
// repeat the path the caller passed.
TEST_F(ResolverFixture, NotFoundNamesTheFileAsGiven) {
  auto a = write("a.ts", "export const x = 1;\n");
  auto found = resolver.resolve_symbol(a, "y", open_policy);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), fmt::format("symbol 'y' not found in {}", a.string()));
}

// With the project restricted to its root, a re-export whose module lies outside (directly or
// through a link) is dropped; without the restriction it is followed.
TEST_F(ResolverFixture, RestrictedProjectDoesNotFollowReexportsOutsideTheRoot) {
  write("outside/lib.ts", "export function leak() {}\n");
  write("project/inside.ts", "export function safe() {}\n");
  // The link makes `./linked/lib` look as if it were inside the project while the file is really
  // outside, so comparing path text would not be enough. The project directory must already exist,
  // which the write just above ensures.
  fs::create_directory_symlink(dir / "outside", dir / "project" / "linked");
  auto index = write("project/index.ts",
                     "export * from '../outside/lib';\nexport * from './linked/lib';\nexport * from './inside';\n");
  paths::PathPolicy restricted{true, dir / "project"};

  auto leak = resolve_with(index, "leak", restricted);
  ASSERT_EQ(leak.size(), 1u);
  EXPECT_TRUE(leak[0].starts_with("error: symbol_not_found")) << leak[0];
  // The export of safe comes third, after the two dropped ones, so this shows that dropping a
  // module does not stop the search.
  EXPECT_EQ(resolve_with(index, "safe", restricted).size(), 1u);

  // Same root with the flag off, which shows that the flag decides and not the presence of a root.
  auto open = resolve_with(index, "leak", paths::PathPolicy{false, dir / "project"});
  // Both the direct path and the link lead to lib.ts, yet one entry is expected, under its
  // canonical path.
  EXPECT_EQ(open, std::vector<std::string>{canon("outside/lib.ts") + "|leak|0"});
}

TEST_F(ResolverFixture, FileSymbolsComeFromTheSharedCache) {
  auto a = write("a.ts", "export function one() {}\nexport function two() {}\n");
  auto symbols = resolver.file_symbols(a);
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->size(), 2u);
  // The parser is new in this test, so the one entry must come from the resolver's call and shows
  // that it uses this parser's cache.
  EXPECT_EQ(parser.symbol_cache()->size(), 1u);
  // Goes up to the SymbolResolver interface and back down, which compiles only if that interface
  // is a polymorphic base of the resolver.
  EXPECT_NE(dynamic_cast<ParserSymbolResolver*>(static_cast<SymbolResolver*>(&resolver)), nullptr);
}

}  // namespace
}  // namespace qor::parser
