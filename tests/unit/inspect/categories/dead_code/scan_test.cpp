// The dead-code aggregate over contribution rows, the member names it matches dispatch by, the
// report without call graph, and the scan of real projects through the real snapshot, its rows
// round-tripped through the inspection cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "callgraph/entry_points.h"
#include "callgraph_store/keys.h"
#include "inspect/cache/cache.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/run/manager.h"
#include "inspect/categories/dead_code/records.h"
#include "inspect/categories/dead_code/scan.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::dead_code {
namespace scan_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

manager::FileContribution row_of(json contribution) {
  manager::FileContribution row;
  row.path = contribution.is_object() && contribution.contains("file") ? contribution["file"].get<std::string>() : "";
  row.contribution = std::move(contribution);
  return row;
}

json ex(std::string symbol, std::string kind = "function", bool type_like = false) {
  json e = {{"symbol", std::move(symbol)}, {"kind", std::move(kind)}, {"line", 1}, {"is_entry_point", false}};
  if (type_like) e["is_type_like"] = true;
  return e;
}

json call(std::string caller, std::string file, std::string symbol) {
  return {{"caller_symbol", std::move(caller)}, {"file", std::move(file)}, {"symbol", std::move(symbol)}, {"line", 1}};
}

json file(std::string name, std::vector<json> exports, std::vector<json> calls = {}, std::vector<std::string> roots = {}) {
  return {{"file", std::move(name)}, {"exports", exports}, {"internal_calls", calls}, {"liveness_roots", roots}};
}

// "file:symbol" of every listed item, in report order.
std::vector<std::string> dead(const json& report) {
  std::vector<std::string> out;
  for (const json& i : report["items"]) out.push_back(i["file"].get<std::string>() + ":" + i["symbol"].get<std::string>());
  return out;
}

json run(std::vector<json> contributions, std::set<std::string> entry_files = {}, bool cap = true) {
  std::vector<manager::FileContribution> rows;
  for (json& c : contributions) rows.push_back(row_of(std::move(c)));
  return aggregate(rows, entry_files, false, ManifestEntryPoints{}, cap);
}

TEST(DeadCodeAggregate, MemberNames) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"Parser::parse", "parse"}, {"Parser.parse", "parse"}, {"Widget#render", "render"},
      {"run", "run"},             {"a.b.", "b"},             {"::", "::"},
      {"", ""},                   {".#:", ".#:"},
  };
  for (const auto& [name, member] : cases) EXPECT_EQ(member_name(name), member) << name;
}

TEST(DeadCodeAggregate, LivenessFollowsCallsAndTheImportsOfLiveFiles) {
  // The two-file example: main calls f; g is dead.
  json report = run({file("a.ts", {ex("f"), ex("g")}), file("b.ts", {}, {call("main", "a.ts", "f")}, {"main"})});
  EXPECT_EQ(dead(report), std::vector<std::string>{"a.ts:g"});
  EXPECT_EQ(report["count"], 1);
  EXPECT_EQ(report["top"], json::parse(R"([{"file":"a.ts","symbol":"g"}])"));
  EXPECT_EQ(report["by_language"], json::parse(R"({"typescript":1})"));
  EXPECT_EQ(report["callgraph_available"], true);
  EXPECT_EQ(report["scanned_files"], 2);
  EXPECT_EQ(report["uncertain_count"], 0);
  EXPECT_EQ(report["uncertain_items"], json::array());
  EXPECT_EQ(report["drill_down_capped"], false);

  // b.ts imports h by name (and i through a namespace): live only while b.ts holds a live pair.
  auto importer = [](bool live) {
    json b = file("b.ts", {}, {}, live ? std::vector<std::string>{"main"} : std::vector<std::string>{});
    b["imported_exports"] = json::parse(R"([{"file":"a.ts","symbol":"h"}])");
    b["namespace_imported_exports"] = json::parse(R"([{"file":"a.ts","symbol":"i"}])");
    return b;
  };
  EXPECT_EQ(dead(run({file("a.ts", {ex("h"), ex("i"), ex("j")}), importer(true)})),
            std::vector<std::string>{"a.ts:j"});
  EXPECT_EQ(dead(run({file("a.ts", {ex("h"), ex("i"), ex("j")}), importer(false)})),
            (std::vector<std::string>{"a.ts:h", "a.ts:i", "a.ts:j"}));

  // A file made live by a call imports in turn: c.ts -> b.ts::k, and b.ts imports a.ts::h.
  json b = importer(false);
  b["exports"] = json::array({ex("k")});
  json c = file("c.ts", {}, {call("<top-level>", "b.ts", "k")}, {"<top-level>"});
  EXPECT_EQ(dead(run({file("a.ts", {ex("h"), ex("i"), ex("j")}), b, c})), std::vector<std::string>{"a.ts:j"});

  // A call with an empty caller makes nothing live.
  EXPECT_EQ(dead(run({file("a.ts", {ex("f")}), file("b.ts", {}, {call("", "a.ts", "f")}, {"<top-level>"})})),
            std::vector<std::string>{"a.ts:f"});
}

TEST(DeadCodeAggregate, DispatchTypesEntryAndFixtureFiles) {
  json caller = file("c.ts", {}, {});
  caller["dispatched_method_names"] = {"render", "parse"};
  caller["type_ref_names"] = {"Config"};
  json report = run({
      file("w.ts", {ex("Widget.render", "method"), ex("Widget.hide", "method")}),
      // Parser::parse is dispatched, so it starts live and what it calls is live too.
      file("p.rs", {ex("Parser::parse", "method"), ex("helper"), ex("unused")}, {call("Parser::parse", "p.rs", "helper")}),
      file("t.ts", {ex("Config", "interface", true), ex("Shape", "struct"), ex("Other", "type_alias")}),
      file("f.ts", {ex("Config")}),
      file("index.ts", {ex("api"), ex("more")}),
      file("test/fixtures/x.ts", {ex("fixture")}, {call("<top-level>", "w.ts", "Widget.hide")}, {"<top-level>"}),
      caller,
  },
                    {"index.ts"});
  // Rust is not analysed: p.rs takes part in liveness only.
  EXPECT_EQ(dead(report), (std::vector<std::string>{"t.ts:Shape", "t.ts:Other", "f.ts:Config"}));
  EXPECT_EQ(report["by_language"], json::parse(R"({"typescript":3})"));
}

TEST(DeadCodeAggregate, CapsUnreadableRowsAndLanguages) {
  auto many = [](int n, const std::string& name) {
    std::vector<json> exports;
    for (int i = 0; i < n; ++i) exports.push_back(ex(fmt::format("e{}", i)));
    return file(name, exports);
  };
  // A file of no language is not analysed.
  json capped = run({many(150, "x.tsx"), many(1, "Makefile")});
  EXPECT_EQ(capped["count"], 150);
  EXPECT_EQ(capped["items"].size(), 100u);
  EXPECT_EQ(capped["drill_down_capped"], true);
  // Every dead export counts by language, listed or not.
  EXPECT_EQ(capped["by_language"], json::parse(R"({"typescript":150})"));
  EXPECT_EQ(capped["top"].size(), 3u);

  json exactly = run({many(100, "x.ts")});
  EXPECT_EQ(exactly["items"].size(), 100u);
  EXPECT_EQ(exactly["drill_down_capped"], false);

  json whole = run({many(150, "x.ts")}, {}, /*cap=*/false);
  EXPECT_EQ(whole["items"].size(), 150u);
  EXPECT_EQ(whole["drill_down_capped"], false);

  // A row that does not read counts as scanned and nothing more.
  json unreadable = file("bad.ts", {ex("gone")});
  unreadable["exports"][0]["line"] = -1;
  json report = run({file("a.ts", {ex("f")}), unreadable, "text"});
  EXPECT_EQ(report["scanned_files"], 3);
  EXPECT_EQ(dead(report), std::vector<std::string>{"a.ts:f"});

  json empty = run({});
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["items"], json::array());
  EXPECT_EQ(empty["top"], json::array());
  EXPECT_EQ(empty["by_language"], json::object());
  EXPECT_EQ(empty["scanned_files"], 0);
}

// Nothing is analysed, but every file gets a row with its stamp, so the outcome is stored as
// current; the report has no count and names the limit.
TEST(DeadCodeScan, WithoutSnapshotTheCallGraphIsUnavailable) {
  TempDir dir;
  make_tree(dir.path(), {"a.ts=export function a() {}\n", "b.ts=export const b = 1;\n"});
  manager::Tier2Job job;
  job.project_root = dir.path();
  job.files = {dir.path() / "a.ts", dir.path() / "b.ts"};
  auto config = std::make_shared<config::Config>();
  config->max_callgraph_files = 1;
  job.config = config;
  job.category = job.key.category = manager::InspectCategory::DeadCode;
  worker_pool::WorkerPool pool(2, "dc-scan-");
  const manager::CategoryOutcome outcome = scan(job, pool);
  ASSERT_TRUE(outcome.result);
  ASSERT_EQ(outcome.result->contributions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const manager::FileContribution& row = outcome.result->contributions[i];
    EXPECT_EQ(row.path, job.files[i]);
    EXPECT_EQ(row.stamp, *callgraph_store::file_stamp(job.files[i]));
  }
  EXPECT_EQ(outcome.result->files, job.files);
  EXPECT_EQ(outcome.result->report, json::parse(R"({"by_language":{},"callgraph_available":false,
    "drill_down_capped":false,"items":[],"max_callgraph_files":1,"note":["callgraph_unavailable"],"scanned_files":2,
    "uncertain_count":0,"uncertain_items":[]})"));
  EXPECT_EQ(callgraph_unavailable_report(2, 1), outcome.result->report);
  EXPECT_TRUE(is_callgraph_unavailable_report(outcome.result->report));
  EXPECT_FALSE(made_under_another_limit(outcome.result->report, 1));
  EXPECT_TRUE(made_under_another_limit(outcome.result->report, 5000));
}

struct Scanned {
  std::vector<manager::FileContribution> rows;
  json report;
};

Scanned scan_project(const fs::path& root) {
  manager::Tier2Job job;
  job.project_root = root;
  job.callgraph_snapshot = manager::build_callgraph_snapshot(root, 5000);
  EXPECT_TRUE(job.callgraph_snapshot);
  if (job.callgraph_snapshot) {
    for (const std::string& f : job.callgraph_snapshot->files) job.files.emplace_back(f);
  }
  job.category = job.key.category = manager::InspectCategory::DeadCode;
  worker_pool::WorkerPool pool(2, "dc-proj-");
  manager::CategoryOutcome outcome = scan(job, pool);
  EXPECT_TRUE(outcome.result);
  if (!outcome.result) return {};
  EXPECT_EQ(outcome.result->files, job.files);
  EXPECT_EQ(outcome.result->contributions.size(), job.files.size());
  return {std::move(outcome.result->contributions), std::move(outcome.result->report)};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Real projects, one per language the snapshot reads, each with used exports beside dead ones:
// exactly the dead ones are reported. The TypeScript one's rows also go through the inspection
// cache and come back to the same report.
TEST(DeadCodeScan, RealProjects) {
  struct Project {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> dead;
  };
  const std::vector<Project> projects = {
      {"typescript",
       {
           R"(package.json={"name": "web", "private": true, "bin": "src/cli.ts"})",
           "src/cli.ts=import { render, caption } from './ui';\nimport * as fmt from './fmt';\n"
           "render(fmt.pad(caption()));\n",
           "src/ui/index.ts=export * from './button';\nexport { label as caption } from './label';\n",
           "src/ui/button.ts=export function render(s: string): string {\n  return s;\n}\n"
           "export function unusedButton(): void {}\n",
           "src/ui/label.ts=export function label(): string {\n  return '';\n}\n"
           "export function unlabelled(): void {}\n",
           "src/fmt.ts=export function pad(s: string): string {\n  return s;\n}\n"
           "export function trim(s: string): string {\n  return s;\n}\n",
           "src/deadfile.ts=export function orphan(): void {}\n",
       },
       {"src/deadfile.ts:orphan", "src/ui/button.ts:unusedButton", "src/ui/label.ts:unlabelled"}},
      // A library whose entry only re-exports: named, aliased and star, through a barrel.
      {"library",
       {
           R"(package.json={"name": "lib2", "main": "src/index.ts"})",
           "src/index.ts=export { parse } from './parser';\nexport { format as render } from './format';\n"
           "export * from './util';\n",
           "src/parser.ts=export function parse(s: string): string {\n  return s;\n}\n",
           "src/format.ts=export function format(s: string): string {\n  return s;\n}\n",
           "src/util.ts=export * from './math';\nexport function internalOnly(): void {}\n",
           "src/math.ts=export function clamp(n: number): number {\n  return n;\n}\n",
           "src/orphan.ts=export function orphan(): void {}\n",
       },
       {"src/orphan.ts:orphan"}},
      // No manifest names an entry: a file nothing imports runs its top-level code, and a test
      // file's uses count.
      {"no manifest",
       {
           "src/app.ts=import { helper } from './lib';\nexport function run(): void {\n  helper();\n}\n"
           "export function spare(): void {}\nrun();\n",
           "src/lib.ts=export function helper(): void {}\nexport function tested(): number {\n  return 1;\n}\n"
           "export function unused(): void {}\n",
           "test/lib.test.ts=import { tested } from '../src/lib';\ntest('t', () => {\n  tested();\n});\n",
       },
       {"src/app.ts:spare", "src/lib.ts:unused"}},
      // A file nothing reaches still uses what it imports: called, passed as a callback, read as
      // a constant or through a namespace. An import it never reads is no use.
      {"imports in use",
       {
           R"(package.json={"name": "lib3", "main": "src/index.ts"})",
           "src/index.ts=export function api(): void {}\n",
           "src/worker.ts=import { helper, LIMIT, spare } from './util';\nimport * as m from './math';\n"
           "export function work(xs: number[]): number[] {\n"
           "  return xs.map(helper).filter((x) => x < LIMIT).map((x) => m.double(x));\n}\n",
           "src/util.ts=export function helper(n: number): number {\n  return n;\n}\nexport const LIMIT = 3;\n"
           "export function spare(): void {}\n",
           "src/math.ts=export function double(n: number): number {\n  return n * 2;\n}\n"
           "export function triple(n: number): number {\n  return n * 3;\n}\n",
       },
       {"src/math.ts:triple", "src/util.ts:spare", "src/worker.ts:work"}},
      // A package that ships declaration files beside its JavaScript: its "types" entry is public
      // surface, and nothing declared in a declaration file is code to delete.
      {"declaration files",
       {
           R"(package.json={"name": "zlike", "types": "index.d.ts", "main": "index.js"})",
           "index.d.ts=export * from \"./types.js\";\nexport declare const version: string;\n",
           "types.d.ts=export declare function parse(s: string): string;\n"
           "export declare function unshipped(): void;\n",
           "index.js=export * from './types.js';\nexport const version = '1';\n",
           "types.js=export function parse(s) {\n  return s;\n}\n",
           "src/orphan.ts=export function orphan(): void {}\n",
       },
       {"src/orphan.ts:orphan"}},
      // Declaration files name the modules they describe by their shipped names (./types.js for
      // types.d.ts); the "types" condition and the declaration file beside a JavaScript entry are
      // entries. What they re-export is public; a declaration nothing reaches is not.
      {"declaration package",
       {
           R"(package.json={"name": "zlike2", "type": "module",)"
           R"("exports": {".": {"types": "./index.d.cts", "import": "./index.js"}}})",
           "index.d.cts=export * from \"./v3/external.cjs\";\n",
           "index.d.ts=export * from \"./v3/external.js\";\n",
           "index.js=export * from \"./v3/external.js\";\n",
           "v3/external.d.cts=export * from \"./types.cjs\";\n",
           "v3/external.d.ts=export * from \"./types.js\";\n",
           "v3/external.js=export * from \"./types.js\";\n",
           "v3/types.d.cts=export type Refinement = (x: string) => boolean;\nexport declare class ZodString {\n}\n",
           "v3/types.d.ts=export type Refinement = (x: string) => boolean;\nexport declare class ZodString {\n}\n",
           "v3/types.js=export class ZodString {\n}\n",
           "internal.d.ts=export type Hidden = {\n    n: number;\n};\n",
       },
       {"internal.d.ts:Hidden"}},
      // The call graph records no exports for Python: its calls count, but nothing can be dead.
      {"python",
       {
           "main.py=from helpers import clean\n\ndef start():\n    clean()\n\nstart()\n",
           "helpers.py=def clean():\n    pass\n\ndef stale():\n    pass\n",
       },
       {}},
      // Rust is not analysed: its findings did not hold on real crates.
      {"rust",
       {
           "Cargo.toml=[package]\nname = \"rs\"\nversion = \"0.1.0\"\n",
           "src/lib.rs=mod util;\nuse crate::util::shout;\n\npub fn run() {\n    crate::util::whisper();\n    shout();\n}\n",
           "src/util.rs=pub fn shout() {}\npub fn whisper() {}\npub fn forgotten() {}\n",
       },
       {}},
      {"go",
       {
           "main.go=package main\n\nfunc main() {\n\tGreet()\n}\n",
           "greet.go=package main\n\nfunc Greet() {}\n\nfunc Lonely() {}\n",
       },
       {"greet.go:Lonely"}},
  };
  for (const Project& p : projects) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    make_tree(root, p.files);
    const Scanned s = scan_project(root);
    EXPECT_EQ(sorted(dead(s.report)), p.dead) << p.name << "\n" << s.report.dump(1);
    if (p.name == "no manifest") {
      EXPECT_EQ(s.report["assumed_roots"], json({"top-level code of files no other file imports", "test files"}));
    }
    if (p.name != "typescript") continue;

    manager::InspectManager manager;
    auto cache = manager::open_cache(manager, root / ".store/inspect", root);
    ASSERT_TRUE(cache) << cache.error();
    manager::ContributionChanges changes;
    changes.upserts = s.rows;
    ASSERT_TRUE((*cache)->apply_contribution_changes(manager::InspectCategory::DeadCode, changes, root));
    manager::Tier2Job job;
    job.project_root = root;
    job.category = job.key.category = manager::InspectCategory::DeadCode;
    auto loaded = (*cache)->load_contributions(job);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), s.rows.size());
    const callgraph::EntryPointFiles entries = callgraph::collect_entry_point_files(root);
    const json rebuilt =
        aggregate(*loaded, relative_paths(entries.entry_files, root), entries.by_name, manifest_entry_points(root), true);
    EXPECT_EQ(sorted(dead(rebuilt)), p.dead);
    EXPECT_EQ(rebuilt["scanned_files"], s.report["scanned_files"]);
  }
}

// Rows of languages dead code does not analyse take part in liveness but give no finding; the
// report names their languages, and those it analysed.
TEST(DeadCodeAggregate, LanguagesNotAnalysedGiveNoFindingAndAreNamed) {
  json report = run({file("a.ts", {ex("f")}), file("b.py", {ex("g")}), file("c.c", {ex("h")}),
                     file("d.rs", {ex("k")}), file("e.java", {ex("m")}), file("f.json", {})});
  EXPECT_EQ(dead(report), std::vector<std::string>{"a.ts:f"});
  EXPECT_EQ(report["count"], 1);
  EXPECT_EQ(report["by_language"], json::parse(R"({"typescript":1})"));
  EXPECT_EQ(report["languages_skipped"], json::parse(R"(["c","java","python","rust"])"));
  EXPECT_EQ(report["languages_analysed"], json::parse(R"(["typescript"])"));

  json none = run({file("b.py", {ex("g")})});
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["languages_analysed"], json::array());
  EXPECT_EQ(none["languages_skipped"], json::parse(R"(["python"])"));
}

// A report with a call graph over more files than the limit admits now was made under another
// limit; one within it still holds.
TEST(DeadCodeAggregate, AReportOverMoreFilesThanTheLimitIsMadeUnderAnother) {
  const json report = run({file("a.ts", {ex("f")}), file("b.ts", {}), file("c.ts", {})});
  EXPECT_EQ(report["scanned_files"], 3);
  EXPECT_TRUE(made_under_another_limit(report, 2));
  EXPECT_FALSE(made_under_another_limit(report, 3));
  EXPECT_FALSE(made_under_another_limit(report, 5000));
}

// A Go module in the shape of a flag library: a package's exported names are its API, test
// functions are run by `go test`, and a name read anywhere in the package (a call, a method value,
// a function passed as a value, an interface's method, a word of a string) is a use, as is a
// linkname from another package; a leading underscore marks a hook reached by linkname. A function and a method of one
// name are two symbols, each at its declaration's line. Only the unexported function nobody names
// and the unused function of the main package are dead.
TEST(DeadCodeScan, GoJudgesUnexportedNamesByWhatTheirPackageReads) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {
                      "go.mod=module example.com/flagx\n\ngo 1.21\n",
                      "bool_slice.go=package flagx\n\n"
                      "// BoolSlice returns the flag's value.\n"
                      "func (f *FlagSet) BoolSlice(name string) []bool {\n\treturn f.boolSlice(name)\n}\n\n"
                      "// BoolSlice defines a flag on the command line.\n"
                      "func BoolSlice(name string) []bool {\n\treturn CommandLine.BoolSlice(name)\n}\n\n"
                      "func (f *FlagSet) boolSlice(name string) []bool {\n\treturn nil\n}\n\n"
                      "func unusedHelper() int {\n\treturn 1\n}\n",
                      "flag.go=package flagx\n\n"
                      "type FlagSet struct{ visit func(string) }\n\n"
                      "var CommandLine = &FlagSet{}\n\n"
                      "type setter interface {\n\tset(string) error\n}\n\n"
                      "type sliceValue struct{}\n\n"
                      "func (s *sliceValue) set(v string) error { return nil }\n\n"
                      "func (s *sliceValue) String() string { return \"\" }\n\n"
                      "func counter() int { return 1 }\n\n"
                      "func (f *FlagSet) each(name string) {}\n\n"
                      "func apply(fn func() int) int { return fn() }\n\n"
                      "func Parse(s setter) {\n\tvisit := CommandLine.each\n\tvisit(\"x\")\n"
                      "\t_ = apply(counter)\n\t_ = s.set(\"\")\n}\n\n"
                      "func (s *sliceValue) lessOrEq() bool { return true }\n\n"
                      "func flagx_setHook() {}\n\n"
                      "func _newLazy() {}\n",
                      "internal/hook/hook.go=package hook\n\nimport _ \"unsafe\"\n\n"
                      "//go:linkname setHook example.com/flagx.flagx_setHook\nfunc setHook()\n",
                      "flag_test.go=package flagx\n\nimport \"testing\"\n\n"
                      "func onlyTested() bool { return true }\n\n"
                      "func TestBool(t *testing.T) {\n\tif !onlyTested() {\n\t\tt.Fail()\n\t}\n}\n\n"
                      "func BenchmarkBool(b *testing.B) {}\n\nfunc ExampleBoolSlice() {}\n\n"
                      "func FuzzBool(f *testing.F) {}\n\n"
                      "var inlined = []string{\"sliceValue.lessOrEq\"}\n",
                      "cmd/tool/main.go=package main\n\nfunc main() {\n\trun()\n}\n\n"
                      "func run() {}\n\nfunc Spare() {}\n",
                  });
  const Scanned s = scan_project(root);
  EXPECT_EQ(s.report["items"], json::parse(R"([
    {"file":"bool_slice.go","kind":"function","line":17,"symbol":"unusedHelper"},
    {"file":"cmd/tool/main.go","kind":"function","line":9,"symbol":"Spare"}])"))
      << s.report.dump(1);
  EXPECT_EQ(s.report["by_language"], json::parse(R"({"go":2})"));
  EXPECT_EQ(s.report["languages_analysed"], json::parse(R"(["go"])"));
}

// A finding stands at its declaration's line, not at the doc comment before it.
TEST(DeadCodeScan, AFindingStandsAtItsDeclarationNotItsDocComment) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {
                      R"(package.json={"name": "docs", "main": "src/index.ts"})",
                      "src/index.ts=export const api = 1;\n",
                      "src/zsf.ts=// The one helper.\n\n/**\n * Formats nothing.\n * @deprecated\n */\n"
                      "export function unusedFormat(): string {\n  return '';\n}\n"
                      "/* inline */ export const unusedFlag = true;\n",
                  });
  const Scanned s = scan_project(root);
  EXPECT_EQ(s.report["items"], json::parse(R"([
    {"file":"src/zsf.ts","kind":"function","line":7,"symbol":"unusedFormat"},
    {"file":"src/zsf.ts","kind":"variable","line":10,"symbol":"unusedFlag"}])"))
      << s.report.dump(1);
}

// Java has no entry points of its own: its exports and calls still come from the snapshot, and a
// call from one class to another is recorded.
TEST(DeadCodeScan, JavaRowsCarryExportsAndCalls) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {
                      "App.java=public class App {\n  public static void main(String[] a) { Tools.assist(); }\n}\n",
                      "Tools.java=public class Tools {\n  public static void assist() {}\n}\n",
                  });
  const Scanned s = scan_project(root);
  ASSERT_EQ(s.rows.size(), 2u);
  std::map<std::string, json> by_file;
  for (const manager::FileContribution& r : s.rows) by_file[r.contribution["file"].get<std::string>()] = r.contribution;
  EXPECT_FALSE(by_file.at("Tools.java")["exports"].empty()) << by_file.at("Tools.java").dump();
  EXPECT_FALSE(by_file.at("App.java")["internal_calls"].empty()) << by_file.at("App.java").dump();
}

// A curated TypeScript project in which every export is used somewhere: by a call, by an import of
// a live file, through a barrel, a namespace, a default export, a method called on an instance or
// a type annotation. Nothing may be reported.
TEST(DeadCodeScan, NoFalseFindingsInACleanTypeScriptProject) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {
                      R"(package.json={"name": "clean", "private": true, "bin": "src/main.ts"})",
                      R"(tsconfig.json={"compilerOptions": {"strict": true}})",
                      "src/main.ts=import { start } from './server';\nimport Logger from './logger';\n"
                      "import * as math from './math';\nimport { Router, type Route } from './routes';\n"
                      "const log = new Logger();\nconst r: Route = { path: '/' };\n"
                      "start(new Router(), math.double(2));\nlog.write(r.path);\n",
                      "src/server.ts=import { Router } from './routes';\nimport { settings } from './config';\n"
                      "export function start(router: Router, port: number): void {\n"
                      "  router.handle(settings.name + port);\n}\n",
                      "src/routes/index.ts=export * from './router';\nexport type { Route } from './route';\n",
                      "src/routes/router.ts=export class Router {\n  handle(path: string): void {\n"
                      "    console.log(path);\n  }\n}\n",
                      "src/routes/route.ts=export interface Route {\n  path: string;\n}\n",
                      "src/logger.ts=export default class Logger {\n  write(s: string): void {\n"
                      "    console.log(s);\n  }\n}\n",
                      "src/math.ts=export function double(n: number): number {\n  return n * 2;\n}\n"
                      "export const HALF = 0.5;\n",
                      "src/config.ts=export const settings = { name: 'clean' };\n",
                  });
  const Scanned s = scan_project(root);
  EXPECT_EQ(s.report["count"], 0) << s.report.dump(1);
  // Its two manifests are listed too.
  EXPECT_EQ(s.report["scanned_files"], 10);
}

}  // namespace
}  // namespace scan_test
}  // namespace qor::inspect::scanners::dead_code
