// Call-target resolution over small TypeScript, JavaScript and Rust (Cargo workspace) projects:
// named, aliased, namespace and default imports, re-export chains and cycles, Rust `use` trees and
// qualified paths; and re-export chains far longer than any thread stack would survive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callgraph/call_graph.h"
#include "parser_test_support.h"
#include "small_stack.h"
#include "support/process.h"

namespace qor::callgraph {

// Argument-dependent lookup is how gtest finds these overloads, so they stand in the namespace of
// the types they print and outside the unnamed one below. With them, a failed comparison of
// targets shows the file and symbol on each side.
void PrintTo(const Resolved& r, std::ostream* os) { *os << "Resolved(" << r.file << ", " << r.symbol << ")"; }
void PrintTo(const Unresolved& u, std::ostream* os) { *os << "Unresolved(" << u.name << ")"; }

namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Writes each pair below root. The paths must be relative, because joining an absolute one would
// discard root. For a plain name such as "a.ts" the parent is root itself, and creating a
// directory that exists is no error.
void make_files(const fs::path& root, const std::vector<std::pair<const char*, const char*>>& files) {
  for (const auto& [rel, content] : files) {
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, content);
  }
}

// One project and one call made in it. full_ref is the callee as the call spells it and short_name
// its last segment: `ns.run()` gives "ns.run" and "run".
struct TargetCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> files;
  const char* caller;
  const char* full_ref;
  const char* short_name;
  const char* file;    // expected file relative to the root; null: unresolved
  const char* symbol;  // expected symbol, or the unresolved name
};

// The glob makes both app and core members of one workspace, which is what lets a path in app lead
// into the other crate.
constexpr const char* kCargoRoot = R"([workspace]
members = ["crates/*"]
)";
constexpr const char* kAppManifest = R"([package]
name = "app"
version = "0.1.0"
)";
// Rust paths spell a hyphenated package name with an underscore, so the case that crosses crates
// writes `core_lib::text::split` for this package.
constexpr const char* kCoreManifest = R"([package]
name = "core-lib"
version = "0.1.0"
)";

// Only the text of caller.rs varies between the Rust cases; the other seven files are fixed. The
// pointer is stored as it is, so the text must outlive the table, as string literals do.
std::vector<std::pair<const char*, const char*>> rust_workspace(const char* caller_text) {
  return {{"Cargo.toml", kCargoRoot},
          {"crates/app/Cargo.toml", kAppManifest},
          {"crates/app/src/lib.rs", "pub mod util;\npub mod caller;\n"},
          {"crates/app/src/util.rs", "pub fn parse() {}\n"},
          {"crates/app/src/caller.rs", caller_text},
          {"crates/core/Cargo.toml", kCoreManifest},
          {"crates/core/src/lib.rs", "pub mod text;\n"},
          {"crates/core/src/text.rs", "pub fn split() {}\n"}};
}

const std::vector<TargetCase> kTargetCases = {
    {"own_file_call_unresolved",
     {{"a.ts", "function helper() {}\nexport function main() { helper(); }\n"}},
     "a.ts", "helper", "helper", nullptr, "helper"},
    {"reexport_alias_to_declaring_file",
     {{"util.ts", "export { impl as format } from './impl';\n"},
      {"impl.ts", "export function impl() {}\n"},
      {"main.ts", "import { format } from './util';\nformat();\n"}},
     "main.ts", "format", "format", "impl.ts", "impl"},
    {"aliased_import_by_alias",
     {{"m.ts", "export function foo() {}\n"}, {"main.ts", "import { foo as bar } from './m';\nbar();\n"}},
     "main.ts", "bar", "bar", "m.ts", "foo"},
    // Neither the named nor the aliased step takes foo; the module exporting it does.
    {"aliased_import_by_original_name",
     {{"m.ts", "export function foo() {}\n"}, {"main.ts", "import { foo as bar } from './m';\nfoo();\n"}},
     "main.ts", "foo", "foo", "m.ts", "foo"},
    {"alias_prefix_matches_longer_word",
     {{"m.ts", "export function foo() {}\n"}, {"main.ts", "import { foo as barista } from './m';\nbar();\n"}},
     "main.ts", "bar", "bar", "m.ts", "foo"},
    {"namespace_through_export_star",
     {{"m.ts", "export * from './inner';\n"},
      {"inner.ts", "export function run() {}\n"},
      {"main.ts", "import * as ns from './m';\nns.run();\n"}},
     "main.ts", "ns.run", "run", "inner.ts", "run"},
    {"namespace_member_missing",
     {{"m.ts", "export * from './inner';\n"},
      {"inner.ts", "export function run() {}\n"},
      {"main.ts", "import * as ns from './m';\nns.stop();\n"}},
     "main.ts", "ns.stop", "stop", nullptr, "stop"},
    {"default_anonymous_function",
     {{"widget.tsx", "export default function () { return 1; }\n"},
      {"main.ts", "import Widget from './widget';\nWidget();\n"}},
     "main.ts", "Widget", "Widget", "widget.tsx", "<default:widget.tsx>"},
    {"default_named_class",
     {{"widget.ts", "export default class Widget {}\n"}, {"main.ts", "import Widget from './widget';\nWidget();\n"}},
     "main.ts", "Widget", "Widget", "widget.ts", "Widget"},
    {"export_star_cycle_ends",
     {{"a.ts", "export * from './b';\n"},
      {"b.ts", "export * from './a';\n"},
      {"main.ts", "import { x } from './a';\nx();\n"}},
     "main.ts", "x", "x", "a.ts", "x"},
    {"local_alias_in_module",
     {{"m.js", "function impl() {}\nexport { impl as run };\n"},
      {"main.js", "import { run } from './m.js';\nrun();\n"}},
     "main.js", "run", "run", "m.js", "impl"},
    {"rust_use_item", rust_workspace("use crate::util::parse;\npub fn f() { parse(); }\n"),
     "crates/app/src/caller.rs", "parse", "parse", "crates/app/src/util.rs", "parse"},
    {"rust_use_module", rust_workspace("use crate::util;\npub fn f() { util::parse(); }\n"),
     "crates/app/src/caller.rs", "util::parse", "parse", "crates/app/src/util.rs", "parse"},
    {"rust_qualified_without_use", rust_workspace("pub fn f() { crate::util::parse(); }\n"),
     "crates/app/src/caller.rs", "crate::util::parse", "parse", "crates/app/src/util.rs", "parse"},
    {"rust_other_crate_of_workspace", rust_workspace("use core_lib::text::split;\npub fn f() { split(); }\n"),
     "crates/app/src/caller.rs", "split", "split", "crates/core/src/text.rs", "split"},
    {"rust_std_unresolved", rust_workspace("pub fn f() { std::mem::swap(&mut 1, &mut 2); }\n"),
     "crates/app/src/caller.rs", "std::mem::swap", "swap", nullptr, "swap"},
    {"typescript_callee_with_path_separator", rust_workspace("") /* a crate beside the caller */,
     "crates/app/src/main.ts", "crate::util::parse", "parse", nullptr, "parse"},
};

// Each row gets its own directory and graph, so nothing built for one project can answer for the
// next. The caller is built first because its parsed import list is an argument of the resolution.
TEST(CallTarget, ResolvesEachWayOfReachingACallee) {
  for (const TargetCase& c : kTargetCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    make_files(root, c.files);
    // Only the last row names a caller that its files leave out: main.ts beside the Rust sources.
    // Its directory already exists by then, since lib.rs was written there.
    if (!fs::exists(root / c.caller)) test::write_file(root / c.caller, "\n");
    CallGraph graph(root);
    auto caller = graph.build_file(c.caller);
    // A failure here returns from the whole test, so the rows after it are not tried.
    ASSERT_TRUE(caller.has_value()) << caller.error().message();
    const CallTarget got =
        graph.resolve_call_target(root / c.caller, c.full_ref, c.short_name, (*caller)->import_block.imports);
    // Wrapping the expectation in CallTarget compares which alternative is held as well as its
    // value. fs::canonical throws for a path that does not exist, so an expected file must be one
    // the row creates.
    if (c.file) {
      EXPECT_EQ(got, CallTarget(Resolved{fs::canonical(root / c.file), c.symbol}));
    } else {
      EXPECT_EQ(got, CallTarget(Unresolved{c.symbol}));
    }
  }
}

// The lookup goes from the exported name back to the local one: in `{ a as b, c }`, "b" gives "a"
// and "c" gives itself, but "a" gives nothing because it is not visible outside under that name.
TEST(CallTarget, ExportSpecifierLists) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> local;
  };
  // The last rows cover irregular lists: a leading `type` is not taken as the name, an empty entry
  // is skipped, and a star export or an unclosed brace yields no name.
  const Case cases[] = {
      {"export { a as b, c } from './m';", "b", "a"},
      {"export { a as b, c } from './m';", "c", "c"},
      {"export { a as b, c } from './m';", "a", std::nullopt},
      {"export { type T as U };", "U", "T"},
      {"export { , x };", "x", "x"},
      {"export * from './m';", "x", std::nullopt},
      {"export { x", "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_export_specifier(c.text, c.name), c.local) << c.text << " / " << c.name;

  // Only top-level lists without a source name local aliases.
  const std::string_view module = "export { a as b } from './m';\nfunction c() {}\nexport { c as d };\n";
  // The name "d" is found in the second list and leads to "c". The name "b" is exported too, but
  // its list has a `from`, so "a" is not local to this module. The last check repeats the first
  // with an extension no parser is known for and gets nothing.
  EXPECT_EQ(local_export_alias(module, "m.ts", "d"), "c");
  EXPECT_EQ(local_export_alias(module, "m.ts", "b"), std::nullopt);
  EXPECT_EQ(local_export_alias(module, "m.unknownext", "d"), std::nullopt);
}

// A chain f0.ts -> f1.ts -> ... where each file re-exports f from the next and the last declares it.
fs::path make_chain(const fs::path& root, int files) {
  // With files = 3 the loop writes f0 and f1, each pointing at the next, and f2 is written after
  // it as the declaration. With files = 1 the loop writes nothing and f0 is the declaration; files
  // must be at least 1.
  for (int i = 0; i + 1 < files; ++i) {
    test::write_file(root / ("f" + std::to_string(i) + ".ts"),
                     "export { f } from './f" + std::to_string(i + 1) + "';\n");
  }
  test::write_file(root / ("f" + std::to_string(files - 1) + ".ts"), "export function f() {}\n");
  return root / "f0.ts";
}

// 1400 files mean 1399 hops, which must stay within the hop bound. The expected path is built from
// root without further resolving, so root has to be canonical already.
TEST(CallTarget, LongReexportChainResolvesToItsEnd) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path start = make_chain(root, 1400);
  CallGraph graph(root);
  VisitedExports visited;
  EXPECT_EQ(resolve_exported_symbol(start, "f", graph, visited), (Resolved{root / "f1399.ts", "f"}));
}

// Here 4999 hops exceed the bound, and the answer is none rather than some file halfway along. The
// chain is written beforehand, so that only the graph and the resolution run on the small stack.
TEST(CallTarget, ChainBeyondTheHopBoundAnswersNoneOnASmallStack) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path start = make_chain(root, 5000);
  std::optional<Resolved> answer;
  // The answer starts out empty, which is also the expected result, so this flag is what proves
  // that the resolution returned.
  bool done = false;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    CallGraph graph(root);
    VisitedExports visited;
    answer = resolve_exported_symbol(start, "f", graph, visited);
    done = true;
  }));
  ASSERT_TRUE(done);
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace qor::callgraph

namespace qor::callgraph {
namespace {

// JavaScript projects that node runs: every function prints "<file>:<name>" when called, and the
// caller's one call must resolve to the function that really printed.
struct RunCase {
  // No expected target is stored, because node's output supplies it. The caller is main.js in each
  // project.
  const char* label;
  std::vector<std::pair<const char*, const char*>> files;
  const char* full_ref;
  const char* short_name;
};

const std::vector<RunCase> kRunCases = {
    {"reexport_alias",
     {{"util.js", "export { impl as format } from './impl.js';\n"},
      {"impl.js", "export function impl() { console.log('impl.js:impl'); }\n"},
      {"main.js", "import { format } from './util.js';\nformat();\n"}},
     "format", "format"},
    {"aliased_import",
     {{"m.js", "export function foo() { console.log('m.js:foo'); }\n"},
      {"main.js", "import { foo as bar } from './m.js';\nbar();\n"}},
     "bar", "bar"},
    {"namespace_through_two_stars",
     {{"m.js", "export * from './mid.js';\n"},
      {"mid.js", "export * from './inner.js';\n"},
      {"inner.js", "export function run() { console.log('inner.js:run'); }\n"},
      {"main.js", "import * as ns from './m.js';\nns.run();\n"}},
     "ns.run", "run"},
    {"anonymous_default",
     {{"widget.js", "export default function () { console.log('widget.js:<default:widget.js>'); }\n"},
      {"main.js", "import Widget from './widget.js';\nWidget();\n"}},
     "Widget", "Widget"},
    {"default_through_reexport",
     {{"index.js", "export { default } from './widget.js';\n"},
      {"widget.js", "export default function widget() { console.log('widget.js:widget'); }\n"},
      {"main.js", "import W from './index.js';\nW();\n"}},
     "W", "W"},
    {"local_alias",
     {{"m.js", "function impl() { console.log('m.js:impl'); }\nexport { impl as run };\n"},
      {"main.js", "import { run } from './m.js';\nrun();\n"}},
     "run", "run"},
};

TEST(CallTarget, ResolvesToTheFunctionNodeRuns) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    make_files(root, c.files);
    // Makes node load the .js files as ES modules, in keeping with their import and export
    // statements.
    test::write_file(root / "package.json", R"({"type":"module"})");
    auto ran = process::run("node", {(root / "main.js").string()});
    // A node that could not be started has only an error message, while one that ran and failed
    // has its standard error, so the text shown depends on which happened.
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
    CallGraph graph(root);
    auto caller = graph.build_file("main.js");
    ASSERT_TRUE(caller.has_value());
    const CallTarget got =
        graph.resolve_call_target(root / "main.js", c.full_ref, c.short_name, (*caller)->import_block.imports);
    // Null when the target is Unresolved; the assertion then ends the test before the pointer is
    // used.
    const auto* resolved = std::get_if<Resolved>(&got);
    ASSERT_NE(resolved, nullptr);
    // console.log ends its line with a newline, hence the one added here: impl.js and impl give
    // "impl.js:impl\n". Comparing the whole output also shows that no other function printed. The
    // bare file name is enough because these projects have no subdirectories.
    EXPECT_EQ(resolved->file.filename().string() + ":" + resolved->symbol + "\n", ran->out);
  }
}

}  // namespace
}  // namespace qor::callgraph
