// Reference resolution over real extractions of small projects: the per-file index (nodes, import
// targets, re-exports, export aliases), the crate map walk, and every way a call is resolved or
// left unresolved, as tables over one fixture per language.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callgraph_store/extract.h"
#include "callgraph_store/module_refs.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolve.h"
#include "storage_test_support.h"
#include "support/blake3.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;

// A project written into a scratch directory, extracted and indexed as a build does it.
class Project {
 public:
  void write(const std::string& rel, std::string_view text) {
    fs::create_directories((dir_ / rel).parent_path());
    test::write_file(dir_ / rel, text);
    files_.push_back(rel);
  }
  const fs::path& root() const { return dir_.path(); }

  const ResolutionContext& context() {
    if (!context_) {
      for (const auto& rel : files_) {
        if (!rel.ends_with(".toml")) {
          auto r = extract_file_rows(root(), root() / rel);
          EXPECT_TRUE(r) << rel << ": " << (r ? "" : r.error().message());
          if (r) rows_.push_back(std::move(*r));
        }
      }
      context_ = resolution_context_for(root(), rows_);
    }
    return *context_;
  }

  const FileRows& rows(const std::string& key) {
    context();
    for (const auto& r : rows_) {
      if (r.key == key) return r;
    }
    ADD_FAILURE() << "no rows for " << key;
    static const FileRows kNone;
    return kNone;
  }

  // The call of `full` in `file`, resolved, as "status file symbol [edge]".
  std::string call(const std::string& file, const std::string& full) {
    for (const RawRef& ref : rows(file).raw_refs) {
      if (ref.kind != "call" || ref.full_ref.get() != full) continue;
      auto resolved = resolve_raw_ref(ref, context());
      if (!resolved) return "error: " + resolved.error().message();
      std::string out(resolved->status);
      if (resolved->target_file) out += " " + *resolved->target_file + " " + *resolved->target_symbol;
      if (resolved->edge) out += " edge";
      return out;
    }
    return "no call " + full;
  }

 private:
  test::TempDir dir_;
  std::vector<std::string> files_;
  std::vector<FileRows> rows_;
  std::unique_ptr<ResolutionContext> context_;
};

const FileResolutionIndex& index_of(Project& p, const std::string& key) {
  const FileResolutionIndex* index = p.context().index(key);
  EXPECT_NE(index, nullptr) << key;
  static const FileResolutionIndex kNone;
  return index ? *index : kNone;
}

TEST(ResolutionIndex, LaterScopedNameAndEarlierNameWin) {
  FileRows rows;
  rows.key = "a.ts";
  for (auto [id, scoped, name] : {std::tuple{"n1", "A::run", "run"}, {"n2", "A::run", "run"}, {"n3", "B::run", "run"}}) {
    NodeRow n;
    n.id = id;
    n.scoped_name = scoped;
    n.name = name;
    rows.nodes.push_back(n);
  }
  auto made = std::make_unique<FileResolutionIndex>(file_resolution_entry("/nonexistent", rows));
  rows.nodes.clear();
  // The ids outlive the rows they came from and the index they were made in: copies keep them.
  const FileResolutionIndex index = *made;
  made.reset();
  EXPECT_EQ(index.ids_by_scoped_name.at("A::run"), "n2");
  EXPECT_EQ(index.ids_by_scoped_name.at("B::run"), "n3");
  EXPECT_EQ(index.ids_by_name.at("run"), "n1");
}

TEST(ResolutionIndex, ImportTargetsPreferFilesOverIndexAndFollowTheResolver) {
  Project p;
  p.write("src/util.ts", "export function u() {}\n");
  p.write("src/util/index.ts", "export function i() {}\n");
  p.write("src/only.ts", "export function o() {}\n");
  p.write("src/a.ts", "import { u } from './util';\nimport { o } from './only.js';\nimport { z } from './missing';\n");
  const auto& targets = index_of(p, "src/a.ts").import_targets;
  EXPECT_EQ(targets.at("./util"), std::optional<std::string>("src/util.ts"));
  EXPECT_EQ(targets.at("./only.js"), std::optional<std::string>("src/only.ts"));
  EXPECT_EQ(targets.at("./missing"), std::nullopt);
}

// The directory listings a build's candidate cache keeps give the answers that asking the file
// system for each key gives: links to files and to directories, a directory named like a module,
// missing files.
TEST(ResolutionIndex, ListedCandidatesAnswerAsTheFileSystem) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* f : {"src/real/u.ts", "src/dir/index.ts", "src/plain.js", "src/plain.ts", "top/index.ts",
                        "src/real2/v.ts"}) {
    fs::create_directories((root / f).parent_path());
    test::write_file(root / f, "export {};\n");
  }
  fs::create_directories(root / "src/dir.ts");
  fs::create_symlink(root / "src/real/u.ts", root / "src/link.ts");
  fs::create_directory_symlink(root / "src/real", root / "src/linkdir");
  fs::create_symlink(root / "src/nowhere.ts", root / "src/dangling.ts");
  const struct {
    const char* specifier;
    const char* want;
  } cases[] = {
      {"./link", "src/real/u.ts"},        {"./linkdir/u", "src/real/u.ts"}, {"./dir", "src/dir/index.ts"},
      {"./plain", "src/plain.js"},        {"./dangling", nullptr},          {"./missing", nullptr},
      {"./real/../plain", "src/plain.js"}, {"../src/link", "src/real/u.ts"}, {"../top", "top/index.ts"},
      {"./real2/v", "src/real2/v.ts"},
  };
  CandidateCache cache;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const KeySet candidates = module_target_candidates(root, root / "src/a.ts", c.specifier);
      const auto uncached = first_existing_candidate(root, candidates);
      EXPECT_EQ(first_existing_candidate(root, candidates, &cache), uncached) << c.specifier;
      EXPECT_EQ(uncached, c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.specifier;
    }
  }
}

TEST(ResolutionIndex, ReexportsAndExportAliases) {
  Project p;
  p.write("src/m.ts", "export function x() {}\n");
  p.write("src/b.ts",
          "export * from './m';\nexport { x as y, x } from './m';\nfunction foo() {}\nexport { foo as bar };\n");
  const FileResolutionIndex& b = index_of(p, "src/b.ts");
  ASSERT_EQ(b.reexports.size(), 2u);
  EXPECT_EQ(b.reexports[0], (ReexportEntry{"src/m.ts", {}, true}));
  EXPECT_EQ(b.reexports[1], (ReexportEntry{"src/m.ts", {{"y", "x"}, {"x", "x"}}, false}));
  // Keyed by the exported name: an import of `bar` must reach `foo`.
  EXPECT_EQ(b.export_aliases, (decltype(b.export_aliases){{"bar", "foo"}}));
}

TEST(ResolutionIndex, ReexportNamesMapExportedToSource) {
  using Names = std::map<std::string, std::string>;
  EXPECT_EQ(parse_reexport_names("export { a, b as c } from './m';"), (Names{{"a", "a"}, {"c", "b"}}));
  EXPECT_EQ(parse_reexport_names("export { a as c, b as c } from './m';"), (Names{{"c", "b"}}));
  EXPECT_EQ(parse_reexport_names("export * from './m';"), Names{});
  EXPECT_EQ(parse_reexport_names("export { a, , } from './m'; { z }"), (Names{{"a", "a"}}));
}

TEST(CrateMap, NamesLibAndPackageAndSkipsBuildDirectories) {
  Project p;
  p.write("Cargo.toml", "[package]\nname = \"my-crate\"\n\n[lib]\nname = \"core_lib\"\n");
  p.write("tools/gen/Cargo.toml", "[package]\r\nname = \"gen-tool\"\r\nversion = \"1\"\r\n[dependencies]\r\nname = \"x\"\r\n");
  p.write("target/debug/Cargo.toml", "[package]\nname = \"built\"\n");
  p.write("node_modules/n/Cargo.toml", "[package]\nname = \"vendored\"\n");
  p.write("bad/Cargo.toml", "[package]\nname = \"\xff\xfe\"\n");
  const CrateMap crates = build_crate_map(p.root());
  EXPECT_EQ(crates, (CrateMap{{"core_lib", "src"}, {"my_crate", "src"}, {"gen_tool", "tools/gen/src"}}));
}

TEST(CrateMap, LinkLoopsAndLinksOutOfTheProjectAreNotWalked) {
  Project p;
  p.write("a/Cargo.toml", "[package]\nname = \"a\"\n");
  fs::create_directory_symlink(p.root(), p.root() / "a" / "loop");
  fs::create_directory_symlink("/", p.root() / "to_root");
  fs::create_directory_symlink("..", p.root() / "a" / "up");
  fs::create_directories(p.root() / "real");
  p.write("real/b/Cargo.toml", "[package]\nname = \"b\"\n");
  fs::create_directory_symlink(p.root() / "real", p.root() / "linked");
  const CrateMap crates = build_crate_map(p.root());
  EXPECT_EQ(crates.size(), 2u);
  EXPECT_EQ(crates.at("a"), "a/src");
  EXPECT_TRUE(crates.contains("b"));
}

TEST(RefResolution, TypeScriptImports) {
  Project p;
  p.write("src/util.ts", "export function foo() {}\nexport function run() {}\n");
  p.write("src/thing.ts", "export const x = 1;\n");
  p.write("src/lib.ts", "function foo() {}\nexport { foo as bar };\n");
  p.write("src/a.ts",
          "import { foo as bar } from './util';\n"
          "import * as u from './util';\n"
          "import Thing from './thing';\n"
          "import { bar as viaAlias } from './lib';\n"
          "import { foo as direct } from './lib';\n"
          "export function main() {\n  bar();\n  u.run();\n  Thing();\n  viaAlias();\n  direct();\n  main();\n"
          "  local();\n  nowhere();\n}\n"
          "function local() {}\n"
          "bar();\n");
  const struct {
    std::string full, want;
  } cases[] = {
      {"bar", "resolved src/util.ts foo edge"},
      {"u.run", "resolved src/util.ts run edge"},
      {"Thing", "resolved src/thing.ts <default:thing.ts> edge"},
      {"viaAlias", "resolved src/lib.ts foo edge"},
      {"direct", "resolved src/lib.ts foo edge"},
      {"main", "resolved_local src/a.ts main"},  // recursive: no edge
      {"local", "resolved_local src/a.ts local edge"},
      {"nowhere", "unresolved"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.call("src/a.ts", c.full), c.want) << c.full;
  // The alias reaches foo's own node.
  for (const RawRef& ref : p.rows("src/a.ts").raw_refs) {
    if (ref.kind == "call" && ref.full_ref.get() == "viaAlias") {
      auto r = resolve_raw_ref(ref, p.context());
      ASSERT_TRUE(r && r->target_node);
      EXPECT_EQ(*r->target_node, index_of(p, "src/lib.ts").ids_by_name.at("foo"));
      EXPECT_EQ(r->edge->edge_id(), hash::blake3_hex(ref.ref_id + std::string("\0edge", 5)));
      EXPECT_TRUE(r->dependency_files().contains("src/lib.ts"));
    }
  }
}

TEST(RefResolution, NonCallsPassThroughAndMissingCallerFails) {
  Project p;
  p.write("src/util.ts", "export function foo() {}\n");
  p.write("src/a.ts", "import { foo } from './util';\nfoo();\n");
  RawRef import_row;
  for (const RawRef& ref : p.rows("src/a.ts").raw_refs) {
    if (ref.kind == "import") import_row = ref;
  }
  auto r = resolve_raw_ref(import_row, p.context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStatusUnresolved);
  EXPECT_FALSE(r->target_file || r->edge);
  EXPECT_EQ(r->dependency_files(), import_row.candidate_files.get());

  RawRef orphan;
  orphan.kind = "call";
  orphan.caller_file = "src/gone.ts";
  auto err = resolve_raw_ref(orphan, p.context());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "missing extracted caller data for src/gone.ts");
}

TEST(RefResolution, ReexportChainsAreCutAfterSeventeenFiles) {
  for (int files : {17, 18}) {
    Project p;
    for (int i = 0; i + 1 < files; ++i) p.write(fmt::format("src/c{}.ts", i), fmt::format("export * from './c{}';\n", i + 1));
    p.write(fmt::format("src/c{}.ts", files - 1), "export function deep() {}\n");
    p.write("src/a.ts", "import { deep } from './c0';\ndeep();\n");
    const std::string at_end = fmt::format("resolved src/c{}.ts deep edge", files - 1);
    EXPECT_EQ(p.call("src/a.ts", "deep"), files == 17 ? at_end : "resolved src/c0.ts deep edge") << files;
  }
}

TEST(RefResolution, BarrelWebMissIsBounded) {
  // Every barrel re-exports "*" from four others: 4^16 paths to a missing name. Remembering each
  // (file, name, depth) answer makes the miss cost a few thousand steps instead. A name that no
  // file exports is missed at once; one exported outside the web is searched for through it.
  for (const bool exported_elsewhere : {false, true}) {
    Project p;
    for (int i = 0; i < 40; ++i) {
      std::string text;
      for (int k = 1; k <= 4; ++k) text += fmt::format("export * from './b{}';\n", (i + k) % 40);
      p.write(fmt::format("src/b{}.ts", i), text);
    }
    if (exported_elsewhere) p.write("src/z.ts", "export function missing() {}\n");
    p.write("src/a.ts", "import { missing } from './b0';\nmissing();\n");
    EXPECT_EQ(p.context().may_export("missing"), exported_elsewhere);
    EXPECT_EQ(resolve_export(p.context(), "src/b0.ts", "missing"), std::nullopt);
    EXPECT_EQ(p.call("src/a.ts", "missing"), "resolved src/b0.ts missing edge");
  }
}

// A lookup of a name that no file exports, aliases, lists in a re-export or (for "default") has
// as its default export ends at once; every other name is searched as before, and a context that
// gains files learns their names.
TEST(RefResolution, OnlyNamesSomeFileExportsAreSearched) {
  Project p;
  p.write("src/m.ts", "function h() {}\nexport { h as k };\nexport function f() {}\nfunction q() {}\n");
  p.write("src/b.ts", "export { f as g } from './m';\nexport * from './m';\n");
  p.write("src/d.ts", "export default function () {}\n");
  p.write("src/n.ts", "function h() {}\nexport { h as f };\n");
  const ResolutionContext& context = p.context();
  for (const auto& [name, exported] : std::vector<std::pair<std::string, bool>>{
           {"f", true}, {"g", true}, {"k", true}, {"default", true}, {"q", false}, {"nothing", false}}) {
    EXPECT_EQ(context.may_export(name), exported) << name;
  }
  EXPECT_EQ(resolve_export(context, "src/b.ts", "g"), (ExportTarget{"src/m.ts", "f"}));
  EXPECT_EQ(resolve_export(context, "src/b.ts", "k"), (ExportTarget{"src/m.ts", "h"}));
  EXPECT_EQ(resolve_export(context, "src/b.ts", "q"), std::nullopt);

  // A streaming build puts each file's index as it arrives; names asked before must be learnt.
  ResolutionContext streaming(p.root(), {}, {});
  EXPECT_FALSE(streaming.may_export("f"));
  streaming.put_index("src/b.ts", *context.index("src/b.ts"));
  EXPECT_FALSE(streaming.may_export("f"));
  streaming.put_index("src/m.ts", *context.index("src/m.ts"));
  EXPECT_TRUE(streaming.may_export("f"));
  EXPECT_EQ(resolve_export(streaming, "src/b.ts", "f"), (ExportTarget{"src/m.ts", "f"}));

  // An answer found through a re-export is remembered; an index put again replaces what was
  // remembered of it, and the next lookup follows the new one.
  streaming.put_index("src/m.ts", *context.index("src/n.ts"));
  EXPECT_EQ(resolve_export(streaming, "src/b.ts", "f"), (ExportTarget{"src/m.ts", "h"}));

  // Files read on demand are not known in advance: every name may be exported.
  ResolutionContext loading(p.root(), {}, {}, [](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(loading.may_export("nothing"));
}

// A barrel's "export *" of files that re-export nothing is passed over for a name none of them
// exports: a lookup finds what following every re-export in order finds, whichever kind of export
// the name is, and a context whose indexes change follows the new ones.
TEST(RefResolution, BarrelLeavesWithoutTheNameArePassedOver) {
  Project p;
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"src/a.ts", "function h() {}\nexport { h as k };\nexport function x() {}\n"},
           {"src/d.ts", "export default function main() {}\n"},
           {"src/b.ts", "export function y() {}\nexport function x() {}\n"},
           {"src/inner.ts", "export * from './b';\n"},
           {"src/c.ts", "export function z() {}\n"},
           {"src/barrel.ts",
            "export * from './a';\nexport * from './d';\nexport * from './inner';\nexport { z as w } from './c';\n"}}) {
    p.write(file, text);
  }
  const ResolutionContext& context = p.context();
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::optional<ExportTarget>>>{
           {"x", ExportTarget{"src/a.ts", "x"}},           // a leaf's own, before the same name further on
           {"k", ExportTarget{"src/a.ts", "h"}},           // a leaf's alias
           {"default", ExportTarget{"src/d.ts", "main"}},  // a leaf's default
           {"y", ExportTarget{"src/b.ts", "y"}},           // past the leaves, through a re-exporting file
           {"w", ExportTarget{"src/c.ts", "z"}},           // a listed re-export of a leaf
           {"z", std::nullopt}}) {                         // exported, but not through the barrel
    EXPECT_EQ(resolve_export(context, "src/barrel.ts", name), want) << name;
  }

  ResolutionContext streaming(p.root(), {}, {});
  for (const char* key : {"src/barrel.ts", "src/a.ts", "src/inner.ts", "src/b.ts"}) {
    streaming.put_index(key, *context.index(key));
  }
  EXPECT_EQ(resolve_export(streaming, "src/barrel.ts", "y"), (ExportTarget{"src/b.ts", "y"}));
  // A leaf put again with the name is found first; an erased one is no longer read.
  streaming.put_index("src/a.ts", *context.index("src/b.ts"));
  EXPECT_EQ(resolve_export(streaming, "src/barrel.ts", "y"), (ExportTarget{"src/a.ts", "y"}));
  streaming.erase_index("src/a.ts");
  EXPECT_EQ(resolve_export(streaming, "src/barrel.ts", "x"), (ExportTarget{"src/b.ts", "x"}));
}

// Files resolved on several threads hand over, in list order, exactly what resolving their
// references one by one on one thread gives; an error or a refusal of the receiver stops the run.
TEST(RefResolution, FilesResolvedInParallelMatchOneByOne) {
  Project p;
  for (int i = 0; i < 30; ++i) {
    std::string text;
    for (int k = 1; k <= 3; ++k) text += fmt::format("export * from './b{}';\n", (i + k) % 30);
    text += fmt::format("export function f{}() {{ g{}(); }}\nfunction g{}() {{}}\n", i, i, i);
    p.write(fmt::format("src/b{}.ts", i), text);
  }
  for (int i = 0; i < 60; ++i) {
    p.write(fmt::format("src/c{}.ts", i),
            fmt::format("import {{ f{} as h }} from './b{}';\nimport * as ns from './b{}';\n"
                        "import {{ nothing }} from './b0';\n"
                        "export function main() {{\n  h();\n  ns.f{}();\n  nothing();\n  main();\n  other();\n}}\n",
                        (i * 7) % 30, i % 30, (i + 5) % 30, (i * 3) % 30));
  }
  const ResolutionContext& context = p.context();
  auto describe = [](const ResolvedRef& r) {
    std::string out = r.row.ref_id + " " + std::string(r.status);
    if (r.target_file) out += " " + *r.target_file + " " + *r.target_symbol;
    if (r.target_node) out += " " + *r.target_node;
    if (r.edge) out += " " + std::string(r.edge->edge_id());
    return out;
  };
  std::vector<FileRows> copies;
  std::vector<std::string> one_by_one;
  for (const std::string& key : [&] {
         std::vector<std::string> keys;
         for (int i = 0; i < 60; ++i) keys.push_back(fmt::format("src/c{}.ts", i));
         for (int i = 0; i < 30; ++i) keys.push_back(fmt::format("src/b{}.ts", i));
         return keys;
       }()) {
    copies.push_back(p.rows(key));
    for (const RawRef& ref : copies.back().raw_refs) {
      auto r = resolve_raw_ref(ref, context);
      ASSERT_TRUE(r);
      one_by_one.push_back(describe(*r));
    }
  }

  for (std::size_t processors : {1, 4, 8}) {
    std::vector<FileRows> rows = copies;
    std::vector<FileRows*> files;
    for (FileRows& f : rows) files.push_back(&f);
    std::vector<std::string> parallel;
    std::size_t expected_file = 0;
    auto run = resolve_files(files, context, processors, [&](std::size_t file, std::vector<ResolvedRef>& refs) {
      EXPECT_EQ(file, expected_file++);
      for (const ResolvedRef& r : refs) parallel.push_back(describe(r));
      return tl::expected<bool, CallgraphStoreError>(true);
    });
    ASSERT_TRUE(run) << processors;
    EXPECT_EQ(parallel, one_by_one) << processors;
    // Every file has its own references back, in their order, the last window's too.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].raw_refs, copies[i].raw_refs) << processors << " " << i;
  }

  // A file whose caller has no extraction fails the run at its turn, after the files before it.
  std::vector<FileRows> rows = copies;
  RawRef orphan;
  orphan.kind = "call";
  orphan.caller_file = "src/gone.ts";
  rows[40].raw_refs.push_back(orphan);
  std::vector<FileRows*> files;
  for (FileRows& f : rows) files.push_back(&f);
  std::size_t handed = 0;
  auto failed = resolve_files(files, context, 8, [&](std::size_t, std::vector<ResolvedRef>&) {
    ++handed;
    return tl::expected<bool, CallgraphStoreError>(true);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing extracted caller data for src/gone.ts");
  EXPECT_EQ(handed, 40u);

  rows = copies;
  files.clear();
  for (FileRows& f : rows) files.push_back(&f);
  handed = 0;
  auto stopped = resolve_files(files, context, 8, [&](std::size_t, std::vector<ResolvedRef>&) {
    return tl::expected<bool, CallgraphStoreError>(++handed < 5);
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(handed, 5u);
}

TEST(RefResolution, RustPathsAndUseDeclarations) {
  Project p;
  p.write("Cargo.toml", "[package]\nname = \"app\"\n");
  p.write("src/lib.rs", "pub mod a;\npub mod util;\npub fn f() {}\n");
  p.write("src/util.rs", "pub fn tidy() {}\n");
  p.write("src/a/mod.rs", "pub mod b;\npub fn tidy() {}\n");
  p.write("src/a/c.rs", "pub fn f() {}\n");
  p.write("src/a/b.rs", "pub fn go() {\n    crate::util::tidy();\n    super::tidy();\n    c::f();\n    k::m::run();\n}\n");
  p.write("crates/k/Cargo.toml", "[package]\nname = \"k\"\n");
  p.write("crates/k/src/lib.rs", "pub mod m;\n");
  p.write("crates/k/src/m.rs", "pub fn run() {}\npub fn stop() {}\n");
  p.write("crates/k/src/x.rs", "use crate::m::run;\nfn x() { run(); }\n");
  p.write("crates/k/src/y.rs", "use crate::m::{run, stop};\nfn y() { stop(); }\n");
  p.write("crates/k/src/z.rs", "use crate::m::run as go;\nfn z() { go(); }\n");
  p.write("bin/Cargo.toml", "[package]\nname = \"bin\"\n");
  p.write("bin/src/main.rs", "fn f() {}\nfn main() { crate::f(); }\n");
  p.write("both/Cargo.toml", "[package]\nname = \"both\"\n");
  p.write("both/src/lib.rs", "pub fn g() {}\n");
  p.write("both/src/main.rs", "fn f() {}\nfn main() { crate::f(); both::g(); }\n");
  p.write("user/Cargo.toml", "[package]\nname = \"user\"\n");
  p.write("user/src/lib.rs", "pub fn u() { bin::f(); }\n");
  const struct {
    std::string file, full, want;
  } cases[] = {
      {"src/a/b.rs", "crate::util::tidy", "resolved src/util.rs tidy edge"},
      {"src/a/b.rs", "super::tidy", "resolved src/a/mod.rs tidy edge"},
      {"src/a/b.rs", "c::f", "resolved src/a/c.rs f edge"},
      {"src/a/b.rs", "k::m::run", "resolved crates/k/src/m.rs run edge"},
      {"crates/k/src/x.rs", "run", "resolved crates/k/src/m.rs run edge"},
      {"crates/k/src/y.rs", "stop", "resolved crates/k/src/m.rs stop edge"},
      {"crates/k/src/z.rs", "go", "resolved crates/k/src/m.rs run edge"},
      // main.rs is its own crate root, with or without a library beside it.
      {"bin/src/main.rs", "crate::f", "resolved bin/src/main.rs f edge"},
      {"both/src/main.rs", "crate::f", "resolved both/src/main.rs f edge"},
      {"both/src/main.rs", "both::g", "resolved both/src/lib.rs g edge"},
      // A package without lib.rs is reached through its main.rs.
      {"user/src/lib.rs", "bin::f", "resolved bin/src/main.rs f edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.call(c.file, c.full), c.want) << c.file << " " << c.full;
}

TEST(RefResolution, RustModulePaths) {
  using Segs = std::vector<std::string>;
  EXPECT_EQ(rust_use_module_path("src/a/b.rs", Segs{"crate", "util"}), (Segs{"util"}));
  EXPECT_EQ(rust_use_module_path("src/a/b.rs", Segs{"super"}), (Segs{"a"}));
  EXPECT_EQ(rust_use_module_path("src/a/b.rs", Segs{"self", "x"}), (Segs{"a", "b", "x"}));
  EXPECT_EQ(rust_use_module_path("src/a/b.rs", Segs{"c"}), (Segs{"a", "c"}));
  EXPECT_EQ(rust_use_module_path("k/src/a/mod.rs", Segs{"self", "x"}), (Segs{"a", "x"}));
  EXPECT_EQ(rust_use_module_path("src/main.rs", Segs{"x"}), (Segs{"x"}));
  EXPECT_EQ(rust_use_module_path("src/main.rs", Segs{}), Segs{});
}

TEST(RefResolution, PythonLocalNames) {
  Project p;
  p.write("two.py", "class A:\n    def tidy(self):\n        pass\nclass B:\n    def tidy(self):\n        pass\n"
                    "def run():\n    tidy()\n");
  p.write("one.py", "class A:\n    def tidy(self):\n        self.tidy()\n\ndef run():\n    tidy()\n");
  EXPECT_EQ(p.call("two.py", "tidy"), "unresolved");
  EXPECT_EQ(p.call("one.py", "tidy"), "resolved_local one.py A::tidy edge");
  EXPECT_EQ(p.call("one.py", "self.tidy"), "unresolved");
}

TEST(RefResolution, CallWithoutCallerNodeHasNoEdge) {
  Project p;
  p.write("src/a.ts", "function local() {}\nlocal();\n");
  std::string result;
  for (const RawRef& ref : p.rows("src/a.ts").raw_refs) {
    if (ref.kind != "call") continue;
    RawRef row = ref;
    row.caller_node.reset();
    auto r = resolve_raw_ref(row, p.context());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kStatusResolvedLocal);
    EXPECT_FALSE(r->edge);
  }
}

}  // namespace
}  // namespace qor::callgraph_store
