// Dead-code import resolution on real trees: specifiers to project files, chases through
// re-exports, the per-scan tables' answers against the same steps made afresh, and one parse per
// file however many importers a barrel has.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "callgraph/call_target.h"
#include "imports/mod/registry.h"
#include "imports/mod/specifiers.h"
#include "inspect/categories/dead_code/reexports.h"
#include "inspect/categories/dead_code/resolution.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using test::make_tree;
using test::TempDir;

// Makes results comparable with the root-relative strings in the cases. `weakly_canonical` removes
// dots and links and does not need the file to exist, so src/./util.ts compares as src/util.ts. No
// file stays no file.
std::optional<std::string> shown(const fs::path& root, const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  return display_path(root, fs::weakly_canonical(*file));
}

// The importing directory matters as much as the specifier: a bare name resolves only when it is
// the name of the package that the directory lies in.
TEST(DeadCodeLocalImport, SpecifiersToProjectFiles) {
  TempDir dir;
  const fs::path root = dir.path();
  // Entries without "=" need only exist, since resolution looks for their paths. Three
  // package.json files nest here: mypkg at the root, @scope/pkg below it, and one without a name
  // in deep.
  make_tree(root, {
                      R"(package.json={"name": "mypkg", "main": "src/index.ts"})",
                      R"(tsconfig.json={"compilerOptions": {"paths": {"alias": ["./src/lib/x.ts"]}}})",
                      "src/index.ts", "src/util.ts", "src/lib/x.ts", "src/only.tsx", "src/.hidden.ts",
                      "src/internal.ts",
                      R"(packages/pkg/package.json={"name": "@scope/pkg"})",
                      "packages/pkg/src/main.ts", "packages/pkg/sub.ts",
                      R"(packages/pkg/deep/package.json={"private": true})", "packages/pkg/deep/x.ts",
                  });
  // This directory belongs to mypkg, while the next one belongs to @scope/pkg.
  const fs::path src = root / "src";
  const fs::path pkg = root / "packages/pkg/src";
  struct Case {
    fs::path dir;
    std::string specifier;
    // Expected path relative to the root, or nothing when the specifier does not lead to a project
    // file.
    std::optional<std::string> file;
  };
  // Several refusals have a file that a looser rule would find: src/internal.ts for "#internal",
  // src/.hidden.ts for ".hidden", and the absolute path of util.ts itself. "@scope/pkg/sub" is
  // looked up from the package's directory, not from the src directory that imports it.
  const std::vector<Case> cases = {
      {src, "./util.js", "src/util.ts"},
      {src, "./only.js", "src/only.tsx"},
      {src, "./util", "src/util.ts"},
      {src, "./missing.js", std::nullopt},
      {src, ".", "src/index.ts"},
      // The package imports itself by its own name.
      {src, "mypkg", "src/index.ts"},
      // A file that the tsconfig maps lies in a package of another name.
      {src, "alias", std::nullopt},
      {pkg, "@scope/pkg/sub", "packages/pkg/sub.ts"},
      // A package.json without a name on the way up is passed over.
      {pkg, "@scope/pkg/deep/x", "packages/pkg/deep/x.ts"},
      {pkg, "@scope", std::nullopt},
      {src, "#internal", std::nullopt},
      {src, (src / "util.ts").string(), std::nullopt},
      {src, ".hidden", std::nullopt},
      {src, "react", std::nullopt},
      {src, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(root, resolve_local_import(c.dir, c.specifier)), c.file) << c.specifier;
  }
}

// Covers the step that maps a JavaScript file name to the TypeScript source beside it, without the
// rest of module resolution.
TEST(DeadCodeLocalImport, TypeScriptSourceBehindAJavaScriptName) {
  TempDir dir;
  struct Case {
    std::vector<std::string> files;
    // The specifier already joined to its directory, with the JavaScript extension still on it.
    std::string joined;
    std::optional<std::string> found;
  };
  // Order of preference shows where two sources exist: .js takes .ts before .tsx, .jsx takes .tsx,
  // .mjs takes .mts and .cjs takes .cts. With only util.ts present, .mjs falls back to it. The
  // extension is compared with its case, so .JS finds nothing, and a bare ".js" has no stem to
  // look up.
  const std::vector<Case> cases = {
      {{"util.ts", "util.tsx"}, "util.js", "util.ts"},
      {{"util.tsx"}, "util.js", "util.tsx"},
      {{"util.ts", "util.tsx"}, "util.jsx", "util.tsx"},
      {{"util.mts", "util.ts"}, "util.mjs", "util.mts"},
      {{"util.ts"}, "util.mjs", "util.ts"},
      {{"util.cts", "util.ts"}, "util.cjs", "util.cts"},
      {{"util.ts"}, "util.JS", std::nullopt},
      {{"util.ts"}, "util.ts", std::nullopt},
      {{"util.ts"}, "util", std::nullopt},
      {{".ts"}, ".js", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A numbered directory per case keeps the files of one case from satisfying another.
    const fs::path base = dir / std::to_string(n++);
    make_tree(base, c.files);
    auto found = typescript_source_behind(base / c.joined);
    EXPECT_EQ(found ? std::optional(found->filename().string()) : std::nullopt, c.found) << c.joined;
  }
}

// A resolver over `root` with tables given as display path → names.
struct Tables {
  // Exported names of each file. An answer must be in here, whatever the source text says.
  NamesByFile names;
  // The declared name behind `default`, one per file, such as Widget for default/a.ts.
  DefaultExportByFile defaults;
};

// A chase starts at the file an import names and follows export statements until it reaches a file
// whose table holds the name. The answer is that file and the name it has there, not the name that
// was asked for.
TEST(DeadCodeChase, ReexportsToTheDefiningExport) {
  TempDir dir;
  const fs::path root = dir.path();
  // Each directory is one scenario and does not refer to another, so a case can be read beside its
  // own few files.
  make_tree(root, {
                      "rename/index.ts=export { a as b } from './a';\n",
                      "rename/a.ts=export function a() {}\n",
                      "further/index.ts=export { a as b } from './a';\n",
                      "further/a.ts=export { a } from './c';\n",
                      "further/c.ts=export const a = 1;\n",
                      "unanswered/index.ts=export { a as b } from './a';\n",
                      "unanswered/a.ts=export const other = 1;\n",
                      "stars/index.ts=export * from './a';\nexport * from './b';\n",
                      "stars/a.ts=export const x = 1;\n",
                      "stars/b.ts=export const x = 2;\nexport const y = 3;\n",
                      "cycle/a.ts=export * from './b';\n",
                      "cycle/b.ts=export * from './a';\n",
                      "list/run.ts=function impl() {}\nexport { impl as run };\n",
                      "list/empty.ts=",
                      "other/util.py=from x import *\n",
                      "other/lib.rs=pub use shapes::*;\n",
                      "default/a.ts=export default function Widget() {}\n",
                      "default/b.ts=export { default } from './a';\n",
                  });
  Tables t;
  // The barrels and the intermediate further/a.ts have no entry, so their answers can come only
  // from following statements. list/empty.ts is the reverse: its file has no text, but the table
  // gives it the name e.
  t.names = {{"rename/a.ts", {"a"}},         {"further/c.ts", {"a"}},   {"unanswered/a.ts", {"other"}},
             {"stars/a.ts", {"x"}},          {"stars/b.ts", {"x", "y"}}, {"list/run.ts", {"impl"}},
             {"list/empty.ts", {"e"}},       {"other/util.py", {"f"}},  {"other/lib.rs", {"Circle"}},
             {"default/a.ts", {"Widget"}}};
  // "main" is deliberately missing from the names of other/util.py. This separates looking up a
  // default name, which answers "main", from resolving an import of it, which answers nothing.
  t.defaults = {{"default/a.ts", "Widget"}, {"other/util.py", "main"}, {"list/empty.ts", "e"}};
  ExportResolver resolver(root, t.names, t.defaults);
  struct Case {
    std::string file, name;
    std::optional<ImportedExportContribution> found;
  };
  // In the further case b becomes a at index.ts, a.ts passes a on to c.ts, and the table of c.ts
  // confirms it. In the list case the outward name run is turned into the local name impl within
  // the same file.
  const std::vector<Case> cases = {
      {"rename/index.ts", "b", ImportedExportContribution{"rename/a.ts", "a"}},
      {"rename/index.ts", "a", std::nullopt},
      {"further/index.ts", "b", ImportedExportContribution{"further/c.ts", "a"}},
      // The chase answers (a.ts, a), which the tables do not know.
      {"unanswered/index.ts", "b", std::nullopt},
      // The first module in statement order that answers.
      {"stars/index.ts", "x", ImportedExportContribution{"stars/a.ts", "x"}},
      {"stars/index.ts", "y", ImportedExportContribution{"stars/b.ts", "y"}},
      {"stars/index.ts", "z", std::nullopt},
      {"cycle/a.ts", "x", std::nullopt},
      {"list/run.ts", "run", ImportedExportContribution{"list/run.ts", "impl"}},
      // A file with nothing at its top still answers from the tables.
      {"list/empty.ts", "e", ImportedExportContribution{"list/empty.ts", "e"}},
      {"list/empty.ts", "default", ImportedExportContribution{"list/empty.ts", "e"}},
      // Other languages answer from the tables alone.
      {"other/util.py", "f", ImportedExportContribution{"other/util.py", "f"}},
      {"other/util.py", "g", std::nullopt},
      {"other/util.py", "default", std::nullopt},  // "main" is no export of the file
      {"other/lib.rs", "Circle", ImportedExportContribution{"other/lib.rs", "Circle"}},
      {"other/lib.rs", "Square", std::nullopt},
      {"default/a.ts", "default", ImportedExportContribution{"default/a.ts", "Widget"}},
      {"default/b.ts", "default", ImportedExportContribution{"default/a.ts", "Widget"}},
      {"missing.ts", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolver.resolve_imported_export(root / c.file, c.name), c.found) << c.file << " " << c.name;
  }

  // The set belongs to the caller and is filled during the chase with the file and name pairs
  // already asked.
  callgraph::VisitedExports visited;
  // One level below `resolve_imported_export`, the chase returns where it ended without checking
  // that place against the tables. It gives a in a.ts here, though the table for a.ts holds only
  // other.
  auto step = resolver.follow_reexports(root / "unanswered/index.ts", "b", visited);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->file, root / "unanswered/a.ts");
  EXPECT_EQ(step->symbol, "a");
  // The same pair again within one chase is cut.
  EXPECT_FALSE(resolver.follow_reexports(root / "unanswered/index.ts", "b", visited));

  // The default name is returned as the table has it, with no check against the file's exported
  // names.
  EXPECT_EQ(resolver.default_export_name(root / "other/util.py"), "main");
  EXPECT_EQ(resolver.default_export_name(root / "stars/a.ts"), std::nullopt);
}

// The same chase made afresh: every file read at every hop, the file system asked every time.
std::optional<ImportedExportContribution> uncached_answer(const fs::path& root, const Tables& t, const fs::path& file,
                                                          const std::string& name) {
  // The chase itself knows no tables. It asks these three callbacks for a file's default export,
  // its names and its statements, so a plain version of each makes a reference to compare the
  // resolver with.
  callgraph::ExportFacts facts;
  // The defaults table comes first. Failing that, a file whose names include the literal "default"
  // answers with that word.
  facts.default_export = [&](const fs::path& p) -> std::optional<std::string> {
    if (auto d = default_export_of_file(root, p, t.defaults)) return d;
    auto e = exports_of_file(root, p, t.names);
    if (e && e->names->contains("default")) return "default";
    return std::nullopt;
  };
  facts.exports_name = [&](const fs::path& p, std::string_view n) {
    auto e = exports_of_file(root, p, t.names);
    return e && e->names->contains(n);
  };
  // Reads and parses the file again at every hop, which is the work the resolver is expected to
  // save.
  facts.surface = [](const fs::path& p) { return read_export_statements(p); };
  // A new set for each question. If it were shared, pairs seen by an earlier question would be cut
  // and valid answers lost.
  callgraph::VisitedExports visited;
  auto found = callgraph::resolve_exported_symbol_with(file, name, facts, visited);
  if (!found) return std::nullopt;
  // The chase may end on a name that the table does not hold, and such an end counts as no answer.
  // The result carries the table's own key, which is a display path, rather than the path the
  // chase arrived at.
  auto e = exports_of_file(root, found->file, t.names);
  if (!e || !e->names->contains(found->symbol)) return std::nullopt;
  return ImportedExportContribution{*e->key, found->symbol};
}

// A project of barrels: named, star, namespace and aliased re-exports, export lists without a
// source, `.js` specifiers naming `.ts` sources, a package importing itself, cycles.
void make_barrel_project(const fs::path& root, Tables& t) {
  // ui/index.ts re-exports itself through '../ui/index', which forms the cycle. DialogButton has
  // the longest route: index.ts, ui/index.ts, dialog.tsx, then button.ts, where it is called
  // Button.
  make_tree(root, {
                      R"(package.json={"name": "shop", "main": "src/index.ts"})",
                      "src/index.ts=export * from './ui/index.js';\nexport { Cart as Basket, total } from './cart';\n"
                      "export * as models from './models';\nexport { default as App } from './app';\n",
                      "src/ui/index.ts=export * from './button';\nexport * from './dialog';\nexport * from '../ui/index';\n",
                      "src/ui/button.ts=export function Button() {}\nexport const size = 1;\n",
                      "src/ui/dialog.tsx=export function Dialog() {}\nexport { Button as DialogButton } from './button.js';\n",
                      "src/cart.ts=class Cart {}\nfunction sum() {}\nexport { Cart, sum as total };\n",
                      "src/models.ts=export interface Item {}\nexport type Id = string;\n",
                      "src/app.ts=export default function App() {}\n",
                      "src/self.ts=export { Button } from 'shop/ui/button';\n",
                  });
  // Barrels are listed with their outward names here, so the tables alone could answer Basket with
  // index.ts. The checks below expect cart.ts, which means the statement is followed before the
  // table is believed. cart.ts lists sum and not total, because total is only an alias in its
  // export list.
  t.names = {{"src/index.ts", {"App", "Basket", "Button", "Dialog", "DialogButton", "models", "size", "total"}},
             {"src/ui/index.ts", {"Button", "Dialog", "DialogButton", "size"}},
             {"src/ui/button.ts", {"Button", "size"}},
             {"src/ui/dialog.tsx", {"Dialog", "DialogButton"}},
             {"src/cart.ts", {"Cart", "sum"}},
             {"src/models.ts", {"Id", "Item"}},
             {"src/app.ts", {"App"}},
             {"src/self.ts", {"Button"}}};
  t.defaults = {{"src/app.ts", "App"}};
}

// Asks every file for every name and compares the resolver with `uncached_answer`. Agreement is
// required for questions without an answer too.
TEST(DeadCodeChase, PerScanTablesAnswerAsTheUncachedSteps) {
  TempDir dir;
  const fs::path root = dir.path();
  Tables t;
  make_barrel_project(root, t);
  std::vector<fs::path> files;
  // package.json is collected as well, so a file that is no source is among those asked.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // The names that the tables repeat are harmless here: a duplicate only asks the same question
  // again.
  std::vector<std::string> names = {"default", "nothing", "Cart", "sum", "Id", "Item"};
  for (const auto& [file, exported] : t.names) names.insert(names.end(), exported.begin(), exported.end());

  ExportResolver resolver(root, t.names, t.defaults);
  std::size_t answered = 0;
  // The second round repeats every question once the resolver's tables are filled, so an answer
  // that changes after being stored would show.
  for (int round = 0; round < 2; ++round) {
    for (const fs::path& file : files) {
      for (const std::string& name : names) {
        auto expected = uncached_answer(root, t, file, name);
        EXPECT_EQ(resolver.resolve_imported_export(file, name), expected) << file << " " << name;
        if (round == 0 && expected) ++answered;
      }
    }
  }
  // Guards against an empty comparison: if nothing resolved on either side, all the equalities
  // above would still hold.
  EXPECT_GT(answered, 20U);
  EXPECT_EQ(resolver.resolve_imported_export(root / "src/index.ts", "Basket"),
            (ImportedExportContribution{"src/cart.ts", "Cart"}));
  EXPECT_EQ(resolver.resolve_imported_export(root / "src/index.ts", "total"),
            (ImportedExportContribution{"src/cart.ts", "sum"}));
  // dialog.tsx lists this name as its own export, yet the answer goes on to the file that declares
  // the function.
  EXPECT_EQ(resolver.resolve_imported_export(root / "src/index.ts", "DialogButton"),
            (ImportedExportContribution{"src/ui/button.ts", "Button"}));
  EXPECT_EQ(resolver.resolve_imported_export(root / "src/index.ts", "App"),
            (ImportedExportContribution{"src/app.ts", "App"}));
  EXPECT_EQ(resolver.resolve_imported_export(root / "src/self.ts", "Button"),
            (ImportedExportContribution{"src/ui/button.ts", "Button"}));
  // Every file that a chase reached was read once, whatever the number of questions.
  EXPECT_LE(resolver.files_read(), files.size());
}

// A barrel of 300 star exports is asked by 1000 importers from four threads. The result must be
// right for each importer, and the number of parses must not grow with importers or threads.
TEST(DeadCodeChase, BarrelImportedByAThousandFilesIsParsedOncePerScan) {
  TempDir dir;
  const fs::path root = dir.path();
  constexpr int kComponents = 300;
  constexpr int kImporters = 1000;
  Tables t;
  std::string barrel;
  for (int i = 0; i < kComponents; ++i) {
    barrel += fmt::format("export * from './c{}';\n", i);
    // `make_tree` adds to the same root on each call. In the format string {0} is used twice and
    // the doubled braces print as the function's body.
    make_tree(root, {fmt::format("c{0}.ts=export function c{0}() {{}}\n", i)});
    t.names[fmt::format("c{}.ts", i)] = {fmt::format("c{}", i)};
    // The barrel's own entry collects every component name, and the namespace importers walk it
    // later.
    t.names["index.ts"].insert(fmt::format("c{}", i));
  }
  make_tree(root, {"index.ts=" + barrel});
  for (int j = 0; j < kImporters; ++j) {
    // Importers 0, 100 and so on up to 900 take the whole namespace, ten in all. The others take
    // one name, wrapping after 300: importer 301 asks for c1.
    const std::string body = j % 100 == 0 ? "import * as all from './index';\n"
                                          : fmt::format("import {{ c{} }} from './index';\n", j % kComponents);
    make_tree(root, {fmt::format("imp{}.ts={}", j, body)});
  }

  // One resolver is shared by all the threads, so its tables are filled and read concurrently.
  ExportResolver resolver(root, t.names, t.defaults);
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> namespace_names{0};
  auto work = [&] {
    // `fetch_add` hands each index to exactly one thread. A thread stops when it draws an index of
    // 1000 or more.
    for (int j; (j = next.fetch_add(1)) < kImporters;) {
      const fs::path file = root / fmt::format("imp{}.ts", j);
      // The importer is parsed here and not through the resolver, so these 1000 parses do not
      // enter `files_read`.
      auto imports = imports::parse_file_imports(file.native(), parser::LangId::TypeScript);
      if (!imports) {
        // Failures are counted and compared once after the join, so a bad importer does not stop
        // its thread from going on to the next.
        ++wrong;
        continue;
      }
      for (const auto& statement : imports->block.imports) {
        // All importers lie directly in the root, so the root serves as the importing directory.
        auto target = resolve_local_import(root, statement.module_path);
        if (!target) {
          ++wrong;
          continue;
        }
        if (statement.namespace_import) {
          // The barrel has its entry in t.names, so there is a value to dereference.
          auto entry = resolver.exports_of_file(*target);
          for (const std::string& name : *entry->names) {
            if (resolver.resolve_imported_export(*target, name)) ++namespace_names;
          }
        }
        for (const std::string& specifier : statement.names) {
          const std::string name(imports::specifier_name(specifier));
          auto found = resolver.resolve_imported_export(*target, name);
          // Component names and files match by construction, so c7 must be answered by c7.ts.
          if (!found || *found != ImportedExportContribution{name + ".ts", name}) ++wrong;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  // The counters and `files_read` are compared only after every thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Ten namespace importers times 300 names make 3000 resolved names.
  EXPECT_EQ(namespace_names.load(), 10U * kComponents);
  // Each star leads to a file with one name, hence one call per component. This also runs before
  // the read count is checked, so it must not cause a parse either.
  EXPECT_EQ(reexport_calls(resolver, root / "index.ts", "index.ts").size(), static_cast<std::size_t>(kComponents));
  // The barrel and each component: one parse each for the whole scan.
  EXPECT_EQ(resolver.files_read(), static_cast<std::size_t>(kComponents + 1));
}

// A caller that already holds a file's syntax tree can hand over the statements, and the resolver
// then does not read that file itself.
TEST(DeadCodeChase, AdoptedStatementsSpareTheParse) {
  TempDir dir;
  const fs::path root = dir.path();
  make_tree(root, {"a.ts=export { x } from './b';\n", "b.ts=export const x = 1;\n"});
  Tables t;
  t.names = {{"b.ts", {"x"}}};
  ExportResolver resolver(root, t.names, t.defaults);
  // The same text as a.ts on disk, so adopting it and reading the file would lead to the same
  // answer.
  const std::string text = "export { x } from './b';\n";
  auto tree = parser::parse_with_fresh_parser(parser::LangId::TypeScript, text, "a.ts");
  ASSERT_TRUE(tree);
  auto adopted = resolver.adopt_export_statements(root / "a.ts", *tree, text);
  // Asking for the file's statements afterwards returns what was adopted.
  EXPECT_EQ(resolver.export_statements(root / "a.ts"), adopted);
  EXPECT_EQ(resolver.resolve_imported_export(root / "a.ts", "x"), (ImportedExportContribution{"b.ts", "x"}));
  EXPECT_EQ(resolver.files_read(), 1U);  // b.ts only
}

// The project root is reached through a link while module resolution answers with real paths.
// Table lookups have to bring both spellings to the same display path.
TEST(DeadCodeChase, RootBehindASymbolicLink) {
  TempDir dir;
  make_tree(dir / "real", {"index.ts=export { a } from './a';\n", "a.ts=export const a = 1;\n",
                           "lib.rs=pub struct S;\n"});
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Written through the link on purpose: a path under real does not begin with this root.
  const fs::path root = dir / "link";
  Tables t;
  t.names = {{"a.ts", {"a"}}, {"lib.rs", {"S"}}};
  t.defaults = {{"a.ts", "a"}};
  // Module resolution answers canonical paths, which lie outside the root as written.
  EXPECT_EQ(exports_of_file(root, dir / "real/a.ts", t.names).value_or(FileExports{}).key, &t.names.find("a.ts")->first);
  EXPECT_EQ(default_export_of_file(root, dir / "real/a.ts", t.defaults), "a");
  // A path with no entry in the table still gives no result when it is spelled through the real
  // directory.
  EXPECT_FALSE(exports_of_file(root, dir / "real/missing.ts", t.names));
  ExportResolver resolver(root, t.names, t.defaults);
  // './a' resolves to a path under real, yet the answer must be the display path "a.ts".
  EXPECT_EQ(resolver.resolve_imported_export(root / "index.ts", "a"), (ImportedExportContribution{"a.ts", "a"}));
  // Statements adopted for a file of another language leave it to the tables.
  parser::Tree none;
  // An empty tree is enough here, since for a Rust file the resolver records only that it is of
  // another language.
  resolver.adopt_export_statements(root / "lib.rs", none, "pub struct S;\n");
  EXPECT_EQ(resolver.export_statements(root / "lib.rs")->kind, callgraph::ExportSurface::Kind::OtherLanguage);
  // With no statements to follow, S is answered from the names table alone.
  EXPECT_EQ(resolver.resolve_imported_export(root / "lib.rs", "S"), (ImportedExportContribution{"lib.rs", "S"}));
  EXPECT_EQ(resolver.files_read(), 2U);  // index.ts and a.ts
}

}  // namespace
}  // namespace qor::inspect::scanners::dead_code
