// Module specifiers of a symbol move: which specifier names which file, which one to write, and
// the pieces of a statement that name the symbol.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "move_symbol/specifiers.h"
#include "parser/fresh_parse.h"
#include "storage_test_support.h"

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;

// The paths need not exist: they are compared as text after the dots and double slashes are worked
// out.
TEST(MoveSymbolSpecifiers, SamePathIsLexical) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // In "a/b/../../c" each ".." cancels one folder and leaves "c". A leading ".." has nothing to
  // cancel and stays, so "../a.ts" differs from "a.ts". A relative path does not equal an absolute
  // one, and letter case counts.
  const Case cases[] = {
      {"src/./a.ts", "src/a.ts", true},
      {"src/x/../a.ts", "src/a.ts", true},
      {"/p/src//a.ts", "/p/src/a.ts", true},
      {"a/b/../../c", "c", true},
      {"../a.ts", "a.ts", false},
      {"/a.ts", "a.ts", false},
      {"src/a.ts", "src/A.ts", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(MoveSymbolSpecifiers, RelativeSpecifierNeverWritesAnExtension) {
  struct Case {
    const char* from;
    const char* to;
    const char* expected;
  };
  // Only the last extension is dropped, so user.service.ts becomes "./user.service" and .env.ts
  // becomes "./.env". An index file is written out as "./sub/index" and not shortened to its
  // folder. A file in the same folder gets "./", since a bare "b" would name a package.
  const Case cases[] = {
      {"src/a.ts", "src/b.ts", "./b"},
      {"src/a.ts", "src/sub/c.tsx", "./sub/c"},
      {"src/a.ts", "lib/d.ts", "../lib/d"},
      {"src/a.ts", "src/index.ts", "./index"},
      {"src/sub/c.tsx", "src/b.ts", "../b"},
      {"src/a.ts", "src/sub/index.ts", "./sub/index"},
      {"/p/src/app/a.ts", "/p/src/lib/format.ts", "../lib/format"},
      {"/p/src/a.ts", "/p/src/user.service.ts", "./user.service"},
      {"/p/src/a.ts", "/p/src/.env.ts", "./.env"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_specifier(c.from, c.to), c.expected) << c.from << " -> " << c.to;
}

TEST(MoveSymbolSpecifiers, RelativeSpecifiersResolveLexically) {
  struct Case {
    const char* specifier;
    const char* importer;
    const char* target;
    bool resolves;
  };
  // These relative rows resolve without files on disk. A .js ending may stand for a .ts source and
  // .jsx for .tsx, and a folder name stands for its index file. "./util" does not reach util.mts,
  // and an empty specifier does not even match the importer itself. "react" is bare and finds
  // nothing under a root that does not exist.
  const Case cases[] = {
      {"./util.js", "src/a.ts", "src/util.ts", true},
      {"./models", "src/a.ts", "src/models/index.ts", true},
      {"../lib/x", "src/app/a.ts", "src/lib/x.ts", true},
      {"./b.jsx", "src/a.ts", "src/b.tsx", true},
      {"./util.ts", "src/a.ts", "src/util.ts", true},
      // A dotted name is tried as a stem with an extension, and as the whole name with one.
      {"./user.service", "src/a.ts", "src/user.service.ts", true},
      {"./user.service", "src/a.ts", "src/user.ts", true},
      {"./user.service", "src/a.ts", "src/user.service/index.tsx", true},
      {"./util", "src/a.ts", "src/utils.ts", false},
      {"./util", "src/a.ts", "src/util.mts", false},
      {"", "src/a.ts", "src/a.ts", false},
      {"react", "/nonexistent-qor/src/a.ts", "/nonexistent-qor/src/react.ts", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(specifier_resolves_to(c.specifier, c.importer, c.target), c.resolves)
        << c.specifier << " in " << c.importer << " -> " << c.target;
}

TEST(MoveSymbolSpecifiers, BareSpecifiersGoThroughTheProjectResolver) {
  test::TempDir dir;
  const fs::path root = dir.path();
  // The workspaces entry makes packages/shared known by its package name, with no node_modules
  // folder in the project.
  test::write_file(root / "package.json", R"({"name": "root", "private": true, "workspaces": ["packages/*"]})");
  fs::create_directories(root / "packages/app/src/app");
  fs::create_directories(root / "packages/shared/src");
  // The alias is declared in packages/app and not at the root, so it has to be looked up from the
  // importer's folder.
  test::write_file(root / "packages/app/tsconfig.json",
                   R"({"compilerOptions": {"baseUrl": ".", "paths": {"@/*": ["src/*"]}}})");
  test::write_file(root / "packages/app/package.json", R"({"name": "@acme/app"})");
  test::write_file(root / "packages/app/src/util.ts", "export const x = 1;\n");
  // main points straight at the TypeScript source, and that is the file the last part of the test
  // expects.
  test::write_file(root / "packages/shared/package.json", R"({"name": "@acme/shared", "main": "src/index.ts"})");
  test::write_file(root / "packages/shared/src/index.ts", "export const y = 1;\n");
  const std::string importer = (root / "packages/app/src/app/a.ts").native();
  test::write_file(importer, "");

  // With baseUrl at packages/app, "@/util" maps to src/util there, and the extension is found from
  // the file on disk.
  EXPECT_TRUE(specifier_resolves_to("@/util", importer, (root / "packages/app/src/util.ts").native()));
  EXPECT_FALSE(specifier_resolves_to("@/util", importer, (root / "packages/app/src/other.ts").native()));
  EXPECT_TRUE(specifier_resolves_to("@acme/shared", importer, (root / "packages/shared/src/index.ts").native()));
  // No package called react is in this project, so the name must not match some other file.
  EXPECT_FALSE(specifier_resolves_to("react", importer, (root / "packages/shared/src/index.ts").native()));
}

// A relative specifier is recomputed from the new folder with its ending kept: './dates.js' names
// src/dates.js, which is '../dates.js' from src/lib, and './lib/y' shortens to './y'. Package
// names and aliases do not depend on the importer's folder and stay as they are.
TEST(MoveSymbolSpecifiers, RebaseKeepsTheModuleAsWritten) {
  struct Case {
    const char* specifier;
    const char* expected;
  };
  // From src/util.ts to src/lib/format.ts.
  const Case cases[] = {
      {"./dates.js", "../dates.js"}, {"./models", "../models"},   {"../shared/x", "../../shared/x"},
      {"./lib/y", "./y"},            {"dayjs", "dayjs"},          {"@/util", "@/util"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rebase_specifier(c.specifier, "/p/src/util.ts", "/p/src/lib/format.ts"), c.expected) << c.specifier;
}

TEST(MoveSymbolSpecifiers, StatementPieces) {
  const std::string text =
      "import { a, b as c, type D } from './m';\n"
      "import x from \"./n\";\n"
      "export { e } from './o';\n"
      "export { f };\n";
  auto tree = parser::parse_with_fresh_parser(parser::LangId::TypeScript, text, "t.ts");
  // Both the result and the tree inside it are checked, because the code below walks the root
  // without testing again.
  ASSERT_TRUE(tree && *tree);
  const TSNode root = tree->root();
  // Each line of the text is one statement, so the index of a named child is also the line,
  // counted from 0. The nodes point into the tree, which must outlive them.
  const auto piece = [&](std::uint32_t i) { return ts_node_named_child(root, i); };

  // The first part holds the specifiers that name the symbol and the second the rest, each as
  // written. "c" finds `b as c` by its local name.
  auto split = split_named_imports(piece(0), text, "c");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, std::vector<std::string>{"b as c"});
  EXPECT_EQ(split->second, (std::vector<std::string>{"a", "type D"}));
  // The name is compared without the `type` modifier, but the piece that comes back keeps it.
  split = split_named_imports(piece(0), text, "D");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, std::vector<std::string>{"type D"});
  // A default import has no braces to split, so the result is empty.
  EXPECT_FALSE(split_named_imports(piece(1), text, "x"));

  // The range leaves out the quotes and its end is exclusive, so it can be cut straight from the
  // text. `export { f }` names no module and gives the marker instead.
  const auto content = [&](std::uint32_t i) -> std::string {
    auto r = string_content_range(piece(i), text);
    return r ? text.substr(r->start, r->end - r->start) : "<none>";
  };
  EXPECT_EQ(content(0), "./m");
  EXPECT_EQ(content(1), "./n");
  EXPECT_EQ(content(2), "./o");
  EXPECT_EQ(content(3), "<none>");
}

}  // namespace
}  // namespace qor::move_symbol
