// The unused-exports per-file step over real TypeScript and JavaScript files: exports by node
// kind, imports with namespace members, re-exports, the record, and the files it does not analyse.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/categories/unused_exports/extract.h"
#include "storage_test_support.h"

namespace qor::inspect::scanners::unused_exports {

// Writes small source files into a temporary tree and checks what file_result finds in each: the
// exports, the imports with the names they use, and the JSON record made from both. Most tests go
// through analyse, which writes the file and runs the step on it; files that are missing, not text
// or given by absolute path go to file_result directly. Import targets must be on disk before the
// importing file is analysed, or they resolve to nothing. The printers stand outside the unnamed
// namespace so that gtest finds them by argument-dependent lookup.
void PrintTo(const ExportContribution& e, std::ostream* os) { *os << e.symbol << ':' << e.kind << ':' << e.line; }
// An import that resolved to no file prints as none, which sets it apart from one that resolved to
// the wrong path.
void PrintTo(const ImportEntry& i, std::ostream* os) {
  *os << i.module << " [";
  for (const std::string& n : i.names) *os << n << ' ';
  *os << "] -> " << (i.resolved ? i.resolved->string() : "none");
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_tree;
using test::TempDir;
using test::write_file;

using Exports = std::vector<ExportContribution>;

// Writes text as root/name and analyses it by its relative name. ASSERT macros cannot be used in a
// function that returns a value, so a missing result is recorded with ADD_FAILURE and an empty
// FileResult is returned; the caller's own checks then run without touching an empty optional.
FileResult analyse(const fs::path& root, const std::string& name, const std::string& text,
                   const callgraph::EntryPointFiles& entry_points = {}) {
  make_tree(root, {name}, text);
  auto result = file_result(ProjectRoot::of(root), entry_points, name);
  if (!result) ADD_FAILURE() << "no result for " << name;
  return result ? std::move(*result) : FileResult{};
}

TEST(UnusedExportsExtract, ExportsByNodeKind) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    Exports expected;
  };
  const std::vector<Case> cases = {
      {"function", "// a\n\nexport function f() {}\n", {{"f", "function", 3}}},
      {"class", "export class C {}\n", {{"C", "class", 1}}},
      {"abstract", "export abstract class A {}\n", {{"A", "class", 1}}},
      {"generator", "export function* g() {}\n", {{"g", "function", 1}}},
      {"ts kinds",
       "export enum E { A }\nexport interface I {}\nexport type T = 1;\nexport namespace N {}\n",
       {{"E", "enum", 1}, {"I", "interface", 2}, {"T", "type", 3}, {"N", "namespace", 4}}},
      {"declarators", "export const a = 1, { b } = o;\nexport let c = 1,\n  d = 2;\nexport var [e] = [];\n",
       {{"a", "variable", 1}, {"c", "variable", 2}, {"d", "variable", 3}}},
      {"default class", "\nexport default class Foo {}\n", {{"default", "class", 2}}},
      {"default function", "export default function named() {}\n", {{"default", "function", 1}}},
      {"default value", "export default 42;\n", {{"default", "default", 1}}},
      {"clause", "const x = 1, y = 2;\nexport { x, y as z };\n", {{"x", "export", 2}, {"z", "export", 2}}},
      {"clause aliases", "export { a as default, type T };\n", {{"default", "export", 1}, {"T", "export", 1}}},
      {"clause with source", "export { x } from './m';\n", {{"x", "re_export", 1}}},
      {"star", "export * from './m';\nexport * as ns from './m';\n", {}},
      {"nested", "namespace Q { export const inner = 1; }\n", {}},
      // What a declaration file declares is exported as much as a definition is.
      {"ambient", "export declare function d(): void;\nexport declare const c: number;\nexport declare class K {\n}\n",
       {{"d", "function", 1}, {"c", "variable", 2}, {"K", "class", 3}}},
      {"same name and line once", "const a = 1;\nexport { a, a };\nexport { a };\n", {{"a", "export", 2}, {"a", "export", 3}}},
  };
  for (const Case& c : cases) {
    // Each case gets a file named after its label, so no case sees the text of another.
    FileResult r = analyse(dir.path(), std::string("src/") + c.name + ".ts", c.text);
    EXPECT_EQ(r.exports, c.expected) << c.name;
  }
}

TEST(UnusedExportsExtract, ImportsNamespaceMembersAndReexports) {
  TempDir dir;
  const fs::path root = dir.path();
  // There is no src/side.ts here, so the relative import './side' below has to stay unresolved.
  make_tree(root, {"src/m.ts", "src/n.ts", "src/o.ts", "src/p.ts"});
  FileResult r = analyse(root, "src/main.ts",
                         "import d, { a as b, type C } from './m';\n"
                         "import * as ns from './n';\n"
                         "import * as whole from './o';\n"
                         "import * as idle from './p';\n"
                         "import './side';\n"
                         "import { x } from 'node:fs';\n"
                         "ns.f(); ns['g']; ns[key]; ns[0];\n"
                         "call(whole); whole.h;\n"
                         "export { a as q } from './m';\n"
                         "export * from './n';\n"
                         "export * as all from './o';\n");
  // Resolved targets are compared as paths under root, not as the specifier written in the import.
  auto at = [&](const char* rel) { return std::optional<fs::path>(root / rel); };
  // Names are sorted and are those of the exporting module: "a as b" counts as a, and d as
  // "default". Passing whole to a call uses the entire namespace and gives "*", while whole.h adds
  // h to it. The namespace idle is never used, so its list is empty. Re-exports are entries of
  // their own after the imports, which is why ./m, ./n and ./o come twice.
  const std::vector<ImportEntry> expected = {
      {"./m", {"C", "a", "default"}, at("src/m.ts")},
      // ns[key] names the key's identifier; ns[0] names nothing and counts as every export.
      {"./n", {"*", "f", "g", "key"}, at("src/n.ts")},
      {"./o", {"*", "h"}, at("src/o.ts")},
      {"./p", {}, at("src/p.ts")},
      {"./side", {}, std::nullopt},
      {"node:fs", {"x"}, std::nullopt},
      {"./m", {"a"}, at("src/m.ts")},
      {"./n", {"*"}, at("src/n.ts")},
      {"./o", {"*"}, at("src/o.ts")},
  };
  EXPECT_EQ(r.imports, expected);
  EXPECT_EQ(r.exports, (Exports{{"q", "re_export", 9}}));
}

TEST(UnusedExportsExtract, NamespaceUsesThatNameNoMember) {
  TempDir dir;
  make_tree(dir.path(), {"n.ts"});
  struct Case {
    const char* use;
    std::vector<std::string> names;
  };
  // A use that names one member gives that member, and of ns['a'].b only a, since b belongs to the
  // value and not to the module. Uses whose member is not picked out, here the object literal, the
  // spread, the type and the template string, give "*". An import that is never used gives an
  // empty list, not "*".
  const std::vector<Case> cases = {
      {"ns.f();", {"f"}},
      {"const o = { ns };", {"*"}},
      {"const s = { ...ns };", {"*"}},
      {"let v: ns.T;", {"*"}},
      {"ns[`t`];", {"*"}},
      {"ns['a'].b;", {"a"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Each case writes main.ts anew beside the same n.ts, so the import always resolves and only
    // its use differs.
    FileResult r = analyse(dir.path(), "main.ts", std::string("import * as ns from './n';\n") + c.use + "\n");
    ASSERT_EQ(r.imports.size(), 1u);
    EXPECT_EQ(r.imports[0].names, c.names) << c.use;
  }
}

TEST(UnusedExportsExtract, TheRecordAndFilesNotAnalysed) {
  TempDir dir;
  const fs::path root = dir.path();
  // The name 'lib' must lead to index.js, which its package.json gives as main; nothing in the
  // tree provides 'gone'.
  make_tree(root, {"src/m.ts", R"(node_modules/lib/package.json={"main":"index.js"})", "node_modules/lib/index.js"});
  FileResult r = analyse(root, "src/a.ts", "import { x } from './m';\nimport L from 'lib';\nimport y from 'gone';\nexport const v = 1;\n");
  EXPECT_EQ(r.row.path, root / "src/a.ts");
  EXPECT_EQ(r.display, "src/a.ts");
  EXPECT_EQ(r.row.category, manager::InspectCategory::UnusedExports);
  EXPECT_TRUE(r.row.type_ref_names.empty());
  // Comparing the dumped text also pins the key order, which nlohmann's default object keeps
  // sorted. Paths in the record are relative to the root, unlike row.path, and an import without a
  // target is written as null, not left out.
  EXPECT_EQ(r.row.contribution.dump(),
            R"({"exports":[{"kind":"variable","line":4,"symbol":"v"}],"file":"src/a.ts","imports":[)"
            R"({"from_module":"./m","named":["x"],"resolved_file":"src/m.ts"},)"
            R"({"from_module":"lib","named":["default"],"resolved_file":"node_modules/lib/index.js"},)"
            R"({"from_module":"gone","named":["default"],"resolved_file":null}]})");
  // The record reads back as what the step found.
  auto read = UnusedExportsContribution::from_json(r.row.contribution);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exports, r.exports);

  // A fixture is analysed like any file; the report leaves it out later.
  EXPECT_EQ(analyse(root, "fixtures/f.ts", "export const k = 1;\n").exports.size(), 1u);

  struct Skipped {
    const char* name;
    std::optional<std::string> language;
  };
  // A language is named for the Python and Rust files; the other two have none to name.
  for (const Skipped& s : std::vector<Skipped>{{"tool.py", "python"}, {"lib.rs", "rust"}, {"Makefile", std::nullopt},
                                               {"notes.txt", std::nullopt}}) {
    FileResult skipped = analyse(root, s.name, "export const z = 1;\n");
    EXPECT_EQ(skipped.skipped_language, s.language) << s.name;
    // A skipped file still gets a record with both lists empty, although its text holds an export.
    // The comparison is between JSON values, so the key order written here does not matter.
    EXPECT_EQ(skipped.row.contribution, json::parse(std::string(R"({"exports":[],"imports":[],"file":")") + s.name + "\"}"));
  }
  // A file that cannot be read as text: an empty record that names no language.
  write_file(root / "bad.ts", std::string("export const a = 1;\n\xff\xfe", 21));
  const callgraph::EntryPointFiles no_entries;
  auto bad = file_result(ProjectRoot::of(root), no_entries, "bad.ts");
  // An existing file yields a result even when its bytes are not text. An empty optional is kept
  // for paths that are not regular files, as the last two checks show.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->exports.empty());
  EXPECT_EQ(bad->skipped_language, std::nullopt);
  // No regular file, no result.
  EXPECT_FALSE(file_result(ProjectRoot::of(root), no_entries, "missing.ts"));
  EXPECT_FALSE(file_result(ProjectRoot::of(root), no_entries, root / "src"));
}

TEST(UnusedExportsExtract, EntryPointKeepsItsImportsOnly) {
  TempDir dir;
  const fs::path root = dir.path();
  make_tree(root, {"src/m.ts"});
  callgraph::EntryPointFiles entry;
  // The entry is held by its absolute path while analyse passes a relative name, so the step has
  // to join the name to the root before it compares.
  entry.entry_files.insert(root / "src/index.ts");
  FileResult r = analyse(root, "src/index.ts", "export { a } from './m';\nexport const b = 1;\n", entry);
  // Both exports are dropped, the re-exported a and the constant b. The import entry stays,
  // because a in src/m.ts is still used through this file.
  EXPECT_TRUE(r.exports.empty());
  ASSERT_EQ(r.imports.size(), 1u);
  EXPECT_EQ(r.row.contribution["exports"], json::array());
  EXPECT_EQ(r.row.contribution["imports"][0]["named"], json::array({"a"}));
  // Listed by its absolute path, the same file is the same entry point.
  auto absolute = file_result(ProjectRoot::of(root), entry, root / "src/index.ts");
  ASSERT_TRUE(absolute);
  EXPECT_TRUE(absolute->exports.empty());

  // Membership as the canonical path decides it: a link to the entry is the entry, a copy is not.
  fs::create_symlink(root / "src/index.ts", root / "alias.ts");
  fs::copy_file(root / "src/index.ts", root / "copy.ts");
  // Built while src/index.ts exists, so the entry can be resolved and matched under other
  // spellings.
  const EntryPointIndex index(entry);
  EXPECT_TRUE(index.contains(root / "alias.ts"));
  // Spelt differently from the entry, this path still resolves to the same file.
  EXPECT_TRUE(index.contains(root / "src/../src/index.ts"));
  EXPECT_FALSE(index.contains(root / "copy.ts"));
  EXPECT_FALSE(index.contains(root / "gone.ts"));
  // An entry that is no longer there leaves the exact comparison alone to answer.
  callgraph::EntryPointFiles stale;
  // One entry has no file behind it and the other has; the missing one must not spoil the matching
  // of the second.
  stale.entry_files = {root / "vanished.ts", root / "src/index.ts"};
  const EntryPointIndex exact(stale);
  // There is nothing on disk to resolve, so the match rests on the path being equal to the entry
  // as written.
  EXPECT_TRUE(exact.contains(root / "vanished.ts"));
  // The link still matches through src/index.ts, the entry that can be resolved.
  EXPECT_TRUE(exact.contains(root / "alias.ts"));
  EXPECT_FALSE(exact.contains(root / "copy.ts"));
}

}  // namespace
}  // namespace qor::inspect::scanners::unused_exports
