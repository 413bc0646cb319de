// Re-exports as internal calls: JavaScript and TypeScript export statements that name a module,
// Rust `pub use` over the modules a file declares, and the use items they are read into.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/categories/dead_code/reexports.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using test::make_tree;
using test::TempDir;
using Calls = std::vector<InternalCall>;

// The calls of `file` in a fresh tree of `entries`, with the tables given.
Calls calls_of(const std::vector<std::string>& entries, const std::string& file, const NamesByFile& names,
               const DefaultExportByFile& defaults = {}) {
  // The directory is declared before the resolver, so it is destroyed after it. Each call builds
  // its own tree, and no file of an earlier case can answer for a later one.
  TempDir dir;
  make_tree(dir.path(), entries);
  ExportResolver resolver(dir.path(), names, defaults);
  // The file is passed twice: as the path to read and as the display path that the tables are
  // keyed by.
  return reexport_calls(resolver, dir / file, file);
}

TEST(DeadCodeReexports, JavaScriptExportStatements) {
  const NamesByFile a_exports = {{"a.ts", {"a", "x", "y"}}};
  struct Case {
    const char* name;
    std::string index;
    NamesByFile names;
    Calls calls;
  };
  // Adds the case's own entries to a copy of the a.ts table. `merge` takes over only keys that are
  // still absent, so an entry for a.ts passed here would not replace the base one.
  auto with = [&](NamesByFile extra) {
    NamesByFile names = a_exports;
    names.merge(extra);
    return names;
  };
  const std::vector<Case> cases = {
      {"named, alias exported", "export { a as b } from './a';", with({{"index.ts", {"b"}}}), {{"b", "a.ts", "a", 1}}},
      // A re-exported name is the file's export whether or not the file declares it.
      {"named, alias not declared", "export { a as b } from './a';", with({{"index.ts", {"a"}}}), {{"b", "a.ts", "a", 1}}},
      {"type specifier", "\n\nexport { type a, x } from \"./a.js\";", with({{"index.ts", {"a", "x"}}}),
       {{"a", "a.ts", "a", 3}, {"x", "a.ts", "x", 3}}},
      {"unresolved module", "export { a } from './nowhere';", with({{"index.ts", {"a"}}}), {}},
      {"package outside", "export { a } from 'react';", with({{"index.ts", {"a"}}}), {}},
      {"star, every name of the target", "export * from './a';", with({{"index.ts", {"a", "y", "q"}}}),
       {{"a", "a.ts", "a", 1}, {"x", "a.ts", "x", 1}, {"y", "a.ts", "y", 1}}},
      {"star as namespace exported", "export * as ns from './a';", with({{"index.ts", {"ns"}}}),
       {{"ns", "a.ts", "a", 1}, {"ns", "a.ts", "x", 1}, {"ns", "a.ts", "y", 1}}},
      {"star as namespace not declared", "export * as ns from './a';", with({{"index.ts", {"a", "x"}}}),
       {{"ns", "a.ts", "a", 1}, {"ns", "a.ts", "x", 1}, {"ns", "a.ts", "y", 1}}},
      {"string literal in a statement without source", "export const table = { loader: './a', x };",
       with({{"index.ts", {"x", "table"}}}), {{"x", "a.ts", "x", 1}}},
      {"no module", "export const n = 1;", with({{"index.ts", {"n"}}}), {}},
  };
  for (const Case& c : cases) {
    // The file a.ts is the same in every case, and its text declares the three names that its
    // table lists.
    EXPECT_EQ(calls_of({"index.ts=" + c.index + "\n", "a.ts=export const a = 1, x = 2, y = 3;\n"}, "index.ts", c.names),
              c.calls)
        << c.name;
  }
}

TEST(DeadCodeReexports, ChainedAndDefaultTargets) {
  const NamesByFile names = {{"index.ts", {"Main", "W"}}, {"mid.ts", {"W"}}, {"w.ts", {"Widget"}}};
  const DefaultExportByFile defaults = {{"w.ts", "Widget"}};
  EXPECT_EQ(calls_of({"index.ts=export { W } from './mid';\nexport { default as Main } from './w';\n",
                      "mid.ts=export { default as W } from './w';\n", "w.ts=export default class Widget {}\n"},
                     "index.ts", names, defaults),
            (Calls{{"W", "w.ts", "Widget", 1}, {"Main", "w.ts", "Widget", 2}}));
}

TEST(DeadCodeReexports, RustPubUseOverDeclaredModules) {
  // lib.rs lists Sq and Tri but neither Square nor Triangle. That difference decides the cases
  // below: a plain `pub use shapes::Square` gives no call, while `Square as Sq` does.
  const NamesByFile names = {{"lib.rs", {"Circle", "Sq", "Tri"}},
                             {"shapes.rs", {"Circle", "Square", "Triangle"}},
                             {"shapes/mod.rs", {"Circle", "Square", "Triangle"}}};
  const std::string shapes = "pub struct Circle;\npub struct Square;\npub struct Triangle;\n";
  const Calls group = {{"Circle", "shapes.rs", "Circle", 2}, {"Sq", "shapes.rs", "Square", 2}};
  struct Case {
    const char* name;
    std::string lib;
    // Path that the shapes source is written to. With "elsewhere.rs" the module is declared but
    // has no file.
    std::string module_file;
    Calls calls;
  };
  // The glob gives only Circle, the one name that both tables share. `pub(super)` on the use
  // suppresses the call, whereas on the `mod` line it still declares the module.
  const std::vector<Case> cases = {
      {"group", "pub mod shapes;\npub use shapes::{Circle, Square as Sq};\n", "shapes.rs", group},
      {"group over mod.rs", "mod shapes;\npub use shapes::{Circle, Square as Sq};\n", "shapes/mod.rs",
       {{"Circle", "shapes/mod.rs", "Circle", 2}, {"Sq", "shapes/mod.rs", "Square", 2}}},
      {"multi-line group", "pub mod shapes;\npub use shapes::{\r\n    Circle,\n    Square as Sq,\n};\n", "shapes.rs",
       group},
      {"crate path", "pub mod shapes;\npub(crate) use crate::shapes::Circle;\n", "shapes.rs",
       {{"Circle", "shapes.rs", "Circle", 2}}},
      {"self path", "pub mod shapes;\npub use self::shapes::Circle;\n", "shapes.rs",
       {{"Circle", "shapes.rs", "Circle", 2}}},
      {"super path", "pub mod shapes;\npub use super::shapes::Circle;\n", "shapes.rs", {}},
      {"pub(super) use", "pub mod shapes;\npub(super) use shapes::Circle;\n", "shapes.rs", {}},
      {"pub(super) mod", "pub(super) mod shapes;\npub use shapes::Circle;\n", "shapes.rs",
       {{"Circle", "shapes.rs", "Circle", 2}}},
      {"glob, own names only", "pub mod shapes;\n\npub use shapes::*;\n", "shapes.rs",
       {{"Circle", "shapes.rs", "Circle", 3}}},
      {"alias not exported", "pub mod shapes;\npub use shapes::Square;\n", "shapes.rs", {}},
      {"undeclared module", "pub use shapes::Circle;\n", "shapes.rs", {}},
      {"missing module file", "pub mod shapes;\npub use shapes::Circle;\n", "elsewhere.rs", {}},
      {"statement never closed", "pub mod shapes;\npub use shapes::{Circle,\n", "shapes.rs", {}},
      {"inline module", "mod shapes { }\npub use shapes::Circle;\n", "shapes.rs", {{"Circle", "shapes.rs", "Circle", 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calls_of({"lib.rs=" + c.lib, c.module_file + "=" + shapes}, "lib.rs", names), c.calls) << c.name;
  }
}

// A Python import of a listed name, JavaScript text under a .java name and a path that is not on
// disk all give an empty list, not an error.
TEST(DeadCodeReexports, OtherLanguagesGiveNothing) {
  const NamesByFile names = {{"m.py", {"f"}}, {"a.py", {"f"}}, {"M.java", {"f"}}};
  EXPECT_TRUE(calls_of({"m.py=from .a import f\n__all__ = ['f']\n", "a.py=def f(): pass\n"}, "m.py", names).empty());
  EXPECT_TRUE(calls_of({"M.java=export { f } from './a';\n"}, "M.java", names).empty());
  EXPECT_TRUE(calls_of({}, "gone.ts", names).empty());
}

TEST(DeadCodeReexports, UseItems) {
  struct Case {
    std::string prefix, item;
    std::optional<UseItem> read;
  };
  // Leading `crate` and inner `self` segments drop out and blanks are trimmed, so "crate::a:: self
  // ::b" reads as a, b. `super` stays as a segment. Without `as` the outward name repeats the
  // item's name, and an item that lacks either name is not read at all.
  const std::vector<Case> cases = {
      {"shapes", "Circle", UseItem{{"shapes"}, "Circle", "Circle"}},
      {"crate::a:: self ::b", "X as  Y", UseItem{{"a", "b"}, "X", "Y"}},
      {"super::x", "Y", UseItem{{"super", "x"}, "Y", "Y"}},
      {"crate", "*", UseItem{{}, "*", "*"}},
      {"a", "", std::nullopt},
      {"a", "X as ", std::nullopt},
      {"a", " as Y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_use_item(c.prefix, c.item), c.read) << c.prefix << " " << c.item;
}

}  // namespace
}  // namespace qor::inspect::scanners::dead_code
