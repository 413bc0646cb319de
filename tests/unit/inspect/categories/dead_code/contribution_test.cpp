// The dead-code per-file step: target texts read back into calls and dispatched names, liveness
// roots, imports followed to their definitions through the real snapshot, type references, and
// rows of files that vanished.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/categories/dead_code/contribution.h"
#include "inspect/scanners/shared.h"
#include "storage_test_support.h"

namespace qor::inspect::scanners::dead_code {
namespace contribution_test {
namespace {

namespace fs = std::filesystem;
using manager::DeadCodeSnapshot;
using manager::SnapshotCall;
using manager::SnapshotExport;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

// The separator as a one-character string, so the cases can build a target of the form resolved
// text, separator, callee text as written in the source.
const std::string kUs(1, manager::kCalleeSeparator);

// Builds a snapshot in memory from paths written relative to the root. Both lists are taken by
// value because their file members are rewritten here to absolute paths, the form the contribution
// step is given. Other snapshot members keep their defaults, so a test that needs one sets it on
// the returned object.
std::shared_ptr<DeadCodeSnapshot> snapshot_with(const fs::path& root, std::vector<SnapshotExport> exports,
                                                std::vector<SnapshotCall> calls = {}) {
  auto s = std::make_shared<DeadCodeSnapshot>();
  for (SnapshotExport& e : exports) e.file = (root / e.file).native();
  for (SnapshotCall& c : calls) c.file = (root / c.file).native();
  s->exports = std::move(exports);
  s->outbound_calls = std::move(calls);
  return s;
}

// Pins how a call's target text becomes a file and symbol pair, or no call, by running
// resolve_internal_call on one target per case.
TEST(DeadCodeContribution, TargetTextsReadBackAsCalls) {
  TempDir dir;
  // Canonical, so that the absolute target built from the root below holds no symbolic link.
  const fs::path root = fs::canonical(dir.path());
  // The one file that really exists here. It is what lets "Makefile::all" split into file and
  // symbol although the name has no extension.
  make_tree(root, {"Makefile=all:\n"});
  // The exports cover each outcome for a bare name. "mine" is in two files, but one is the calling
  // file x.ts, which wins. "only" is in a single file, so that file is taken. "shared" is in two
  // files, neither of them the caller's, so it stays unresolved. "util::format" is a symbol that
  // itself contains the file separator.
  const ScanInputs inputs = build_scan_inputs(root,
                                              snapshot_with(root, {
                                                                      {"x.ts", "mine", "function", 1},
                                                                      {"other.ts", "mine", "function", 1},
                                                                      {"one.ts", "only", "function", 1},
                                                                      {"one.ts", "shared", "function", 1},
                                                                      {"two.ts", "shared", "function", 1},
                                                                      {"lib/u.rs", "util::format", "function", 1},
                                                                  }),
                                              {});
  // An expected call holds the display path and then the symbol; nullopt means the target must
  // yield no call.
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> call;
  };
  // A target with "::" is split at the first one whose left side is a file, so "lib/a.rs::m::f"
  // gives lib/a.rs and "m::f". Only the text before the unit separator counts here: "p.ts::run",
  // separator, "obj.save" gives p.ts and "run". Blanks round a bare name are trimmed, and a blank
  // symbol or blank target gives no call. A target with an extension need not exist on disk, as
  // src/util.ts does not.
  const std::vector<Case> cases = {
      {(root / "src/util.ts").native() + "::format", {{"src/util.ts", "format"}}},
      {"src/util.ts::format", {{"src/util.ts", "format"}}},
      {"lib/a.rs::m::f", {{"lib/a.rs", "m::f"}}},
      {"x.ts#Cls.run", {{"x.ts", "Cls.run"}}},
      {"x.ts#", std::nullopt},
      {"x.ts#  ", std::nullopt},
      // No extension and no such file: the whole text is a bare name.
      {"util::format", {{"lib/u.rs", "util::format"}}},
      // No extension, but a regular file below the root.
      {"Makefile::all", {{"Makefile", "all"}}},
      {"src/util.ts::  ", std::nullopt},
      {"mine", {{"x.ts", "mine"}}},
      {"only", {{"one.ts", "only"}}},
      {"shared", std::nullopt},
      {"nobody", std::nullopt},
      {"p.ts::run" + kUs + "obj.save", {{"p.ts", "run"}}},
      {"  only  " + kUs + "obj.only", {{"one.ts", "only"}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {kUs + "obj.save", std::nullopt},
  };
  for (const Case& c : cases) {
    auto call = resolve_internal_call(inputs, "x.ts", SnapshotCall{(root / "x.ts").native(), "caller", c.target, 7});
    if (!c.call) {
      EXPECT_FALSE(call) << c.target;
      continue;
    }
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(call) << c.target;
    EXPECT_EQ(*call, (InternalCall{"caller", c.call->first, c.call->second, 7})) << c.target;
  }
}

// Pins the method name taken from a call through a receiver, which is matched by name and not by
// file.
TEST(DeadCodeContribution, DispatchedMethodNames) {
  struct Case {
    std::string target;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"p.ts::run" + kUs + "obj.save", "save"},
      {"save" + kUs + "obj.save", "save"},
      {"obj.save", "save"},
      {"a?.b", "b"},
      {"a.b.c", "c"},
      {"a. ?? b ", "b"},
      {"a.", std::nullopt},
      {"plain", std::nullopt},
      {"x.ts::a.b", std::nullopt},
      {"x.ts#a.b", std::nullopt},
      {"x" + kUs + "noreceiver", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatched_method_name(c.target), c.name) << c.target;
}

// Pins which symbols count as entry points by name alone, given the display path of their file.
TEST(DeadCodeContribution, EntryPointNames) {
  struct Case {
    std::string_view display, symbol;
    bool entry;
  };
  // The last "::" segment is compared, so "app::setup" counts through "setup". The fixed names
  // ignore case, as "Main" and "BOOTSTRAP" show, but the match with the file's stem does not: in
  // server.ts "server" is accepted and "Server" is not. The stem drops only the last extension, so
  // a.b.ts has the stem "a.b", and a leading dot starts no extension, so .env keeps its whole
  // name.
  const std::vector<Case> cases = {
      {"src/server.ts", "<top-level>", true}, {"src/server.ts", "Main", true},     {"src/server.ts", "app::setup", true},
      {"src/server.ts", "BOOTSTRAP", true},   {"src/server.ts", "server", true},   {"src/server.ts", "Server", false},
      {"src/server.ts", "Format", false},     {"src/.env", ".env", true},          {"src/a.b.ts", "a.b", true},
      {"..", "..", false},                    {"src/server.ts", "x::server", true}, {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_entry_point_name(c.display, c.symbol), c.entry) << c.display << " " << c.symbol;
}

// The step for a file that is not on disk: everything comes from the snapshot.
json contribution_of(const ScanInputs& inputs, const fs::path& file) {
  // The resolver is built from the same indexes as the inputs, so import lookups and call lookups
  // see the same exports.
  ExportResolver resolver(inputs.root, inputs.names_by_file, inputs.default_export_by_file);
  const manager::FileContribution row = file_contribution(inputs, resolver, file);
  // A default stamp confirms that the file was not found on disk, which the callers of this helper
  // rely on.
  EXPECT_EQ(row.stamp, parser::FileStamp{});
  // The row keeps the path exactly as passed in; only the "file" member inside the contribution is
  // normalised.
  EXPECT_EQ(row.path, file);
  return row.contribution;
}

// Compares the roots of files listed as entry files, of a library entry file and of an ordinary
// file, all from one snapshot.
TEST(DeadCodeContribution, LivenessRootsOfEntryFiles) {
  const fs::path root = "/nowhere/project";
  // Fallback is listed twice, as a class and as a default export, to show that the second row adds
  // no export of its own. "run" is exported from both src/main.ts and src/other.ts, so the two
  // results differ only because of the file.
  auto snapshot = snapshot_with(root,
                                {
                                    {"src/main.ts", "run", "function", 3},
                                    {"src/main.ts", "format", "function", 9},
                                    {"src/server.ts", "server", "function", 1},
                                    {"src/server.ts", "Main", "class", 2},
                                    {"src/server.ts", "Format", "function", 3},
                                    {"src/server.ts", "app::setup", "function", 4},
                                    {"src/server.ts", "Config", "interface", 5},
                                    {"src/server.ts", "Fallback", "class", 6},
                                    {"src/server.ts", "Fallback", "default_export", 6},
                                    {"src/other.ts", "run", "function", 1},
                                },
                                {
                                    {"src/server.ts", "<top-level>", "format", 10},
                                    {"src/server.ts", "Format", "src/server.ts::server", 11},
                                    {"cmd/app.go", "main", "format", 3},
                                    {"cmd/app.go", "worker", "format", 4},
                                });
  // Set after snapshot_with, so it must already be an absolute path. server.ts is named here and
  // not among the entry files below.
  snapshot->library_entry_files = {root / "src/server.ts"};
  // Entry files are passed as display paths, unlike the absolute paths in the snapshot.
  const ScanInputs inputs = build_scan_inputs(root, snapshot, {"src/main.ts", "cmd/app.go"});

  const json main = contribution_of(inputs, root / "src/main.ts");
  // Every export of an entry file is a root, whatever its name, and so is the top level, though no
  // call from it is recorded. The list is sorted by bytes: "<" comes before letters, and capitals
  // before small letters.
  EXPECT_EQ(main["liveness_roots"], json({"<top-level>", "format", "run"}));
  for (const json& e : main["exports"]) EXPECT_EQ(e["is_entry_point"], true);

  // The "./" in the path checks that the file is found in the snapshot by its normalised form.
  const json server = contribution_of(inputs, root / "src/./server.ts");
  EXPECT_EQ(server["file"], "src/server.ts");
  // For a library entry file only names that pass as entry points become roots; Format, Config and
  // Fallback are left out.
  EXPECT_EQ(server["liveness_roots"], json({"<top-level>", "Main", "app::setup", "server"}));
  // Exports keep the snapshot's order. is_type_like appears only where it is true, so the
  // interface has it and the classes do not, while is_entry_point is written for each export.
  const json expected_exports = json::parse(R"([
    {"symbol": "server", "kind": "function", "line": 1, "is_entry_point": true},
    {"symbol": "Main", "kind": "class", "line": 2, "is_entry_point": true},
    {"symbol": "Format", "kind": "function", "line": 3, "is_entry_point": false},
    {"symbol": "app::setup", "kind": "function", "line": 4, "is_entry_point": true},
    {"symbol": "Config", "kind": "interface", "line": 5, "is_entry_point": false, "is_type_like": true},
    {"symbol": "Fallback", "kind": "class", "line": 6, "is_entry_point": false}
  ])");
  EXPECT_EQ(server["exports"], expected_exports);
  // The bare "format" goes to src/main.ts, the only file that exports it. Names are compared with
  // case, so "Format" in server.ts itself is no match.
  EXPECT_EQ(server["internal_calls"], json::parse(R"([
    {"caller_symbol": "<top-level>", "file": "src/main.ts", "symbol": "format", "line": 10},
    {"caller_symbol": "Format", "file": "src/server.ts", "symbol": "server", "line": 11}
  ])"));
  // Lists with nothing in them are left out of the JSON, not written empty.
  EXPECT_FALSE(server.contains("imported_exports"));
  EXPECT_FALSE(server.contains("type_ref_names"));

  // An entry file's unexported main is called by the runtime: a root, and so what it calls is live.
  const json app = contribution_of(inputs, root / "cmd/app.go");
  // "worker" makes a call in the same entry file but is neither exported nor an entry point by
  // name, so it is no root.
  EXPECT_EQ(app["liveness_roots"], json({"<top-level>", "main"}));

  const json other = contribution_of(inputs, root / "src/other.ts");
  // Unlike the other lists, liveness_roots is written even when it is empty. "run" is exported
  // here too, but this is no entry file.
  EXPECT_EQ(other["liveness_roots"], json::array());
  EXPECT_EQ(other["exports"][0]["is_entry_point"], false);
}

// Repeated calls from one line collapse, while the same call from another line is kept.
TEST(DeadCodeContribution, CallsAreSortedAndRepeatsDropped) {
  const fs::path root = "/nowhere/project";
  const ScanInputs inputs = build_scan_inputs(root,
                                              snapshot_with(root, {{"u.ts", "format", "function", 1}},
                                                            {
                                                                {"a.ts", "run", "format", 5},
                                                                {"a.ts", "run", "format", 5},
                                                                {"a.ts", "run", "format", 4},
                                                                {"a.ts", "<top-level>", "format", 9},
                                                                {"a.ts", "run", "obj.format", 6},
                                                            }),
                                              {});
  const json a = contribution_of(inputs, root / "a.ts");
  EXPECT_EQ(a["internal_calls"], json::parse(R"([
    {"caller_symbol": "<top-level>", "file": "u.ts", "symbol": "format", "line": 9},
    {"caller_symbol": "run", "file": "u.ts", "symbol": "format", "line": 4},
    {"caller_symbol": "run", "file": "u.ts", "symbol": "format", "line": 5}
  ])"));
  // The call that could not be tied to a file is still recorded by its method name.
  EXPECT_EQ(a["dispatched_method_names"], json({"format"}));
}

// The real snapshot of a small project and the step for every one of its files, by display path.
std::map<std::string, json> contributions_of_project(const fs::path& root) {
  auto snapshot = manager::build_callgraph_snapshot(root, 1000);
  EXPECT_TRUE(snapshot);
  std::vector<fs::path> files;
  for (const std::string& f : snapshot->files) files.emplace_back(f);
  const ScanInputs inputs = build_scan_inputs(root, snapshot, {});
  // One resolver serves all files of the project, passed by reference to each step.
  ExportResolver resolver(root, inputs.names_by_file, inputs.default_export_by_file);
  std::map<std::string, json> out;
  for (const fs::path& file : files) {
    manager::FileContribution row = file_contribution(inputs, resolver, file);
    // The names are held twice, as a field of the row and inside its JSON, and both must agree.
    EXPECT_EQ(row.type_ref_names, read_type_ref_names(row.contribution));
    // Copied out before the next line moves the contribution away.
    const std::string key = row.contribution["file"].get<std::string>();
    out[key] = std::move(row.contribution);
  }
  return out;
}

// Runs the step on real source files, so imports and type names come from parsed text and not from
// a hand-made snapshot.
TEST(DeadCodeContribution, ImportsTypesAndLanguages) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // named.ts imports './u.js' although only u.ts exists, and outside.ts imports one package and
  // one missing file.
  make_tree(root, {
                      "u.ts=export const a = 1;\nexport const b = 2;\nexport default function u(): number {\n"
                      "  return a;\n}\n",
                      "ns.ts=import * as all from './u';\nexport const n = all.a;\n",
                      "named.ts=import def, { a as x, type b } from './u.js';\nexport const m: number = x + def();\n",
                      "outside.ts=import { readFile } from 'fs';\nimport { gone } from './missing';\n",
                      "calls.ts=import { a } from './u';\nexport function f(): Opts {\n  g(); g();\n  g();\n  return a;\n}\n"
                      "function g(): void {}\ninterface Opts { x: number }\n",
                      "util.py=from u import Config\n\ndef run(c: Config) -> None:\n    pass\n",
                      "Main.java=public class Main {\n  public void go(Config c) { helper(); }\n  void helper() {}\n}\n",
                  });
  const std::map<std::string, json> c = contributions_of_project(root);

  // A namespace import counts for all exports of the file, the default one under its own name "u",
  // even though only all.a is used.
  EXPECT_EQ(c.at("ns.ts")["namespace_imported_exports"],
            json::parse(R"([{"file":"u.ts","symbol":"a"},{"file":"u.ts","symbol":"b"},{"file":"u.ts","symbol":"u"}])"));
  EXPECT_FALSE(c.at("ns.ts").contains("imported_exports"));
  // The imported name, never the local alias; a type-only specifier counts too.
  EXPECT_EQ(c.at("named.ts")["imported_exports"],
            json::parse(R"([{"file":"u.ts","symbol":"a"},{"file":"u.ts","symbol":"b"},{"file":"u.ts","symbol":"u"}])"));
  // Neither import leads to a file of the project, so nothing is recorded and the member is left
  // out.
  EXPECT_FALSE(c.at("outside.ts").contains("imported_exports"));

  // g() twice on one line is one call; on another line it is another.
  std::vector<std::uint32_t> g_lines;
  for (const json& k : c.at("calls.ts")["internal_calls"]) {
    if (k["symbol"] == "g") g_lines.push_back(k["line"].get<std::uint32_t>());
  }
  EXPECT_EQ(g_lines, (std::vector<std::uint32_t>{3, 4}));
  // A type declared in the same file is listed too; the built-in number and void are not.
  EXPECT_EQ(c.at("calls.ts")["type_ref_names"], json({"Opts"}));

  // Python: type names but no imports; Java: neither, but its exports and calls.
  EXPECT_FALSE(c.at("util.py").contains("imported_exports"));
  EXPECT_EQ(c.at("util.py")["type_ref_names"], json({"Config"}));
  const json& java = c.at("Main.java");
  EXPECT_FALSE(java.contains("imported_exports"));
  // Config is a parameter type in Main.java, yet no type names are collected for Java.
  EXPECT_FALSE(java.contains("type_ref_names"));
  EXPECT_FALSE(java["exports"].empty()) << java.dump();
}

// The new names replace the old ones and are not merged with them: "Old" must be gone from both
// the JSON and the field.
TEST(DeadCodeContribution, TypeRefNamesReplaceTheRowsOwn) {
  manager::FileContribution row;
  row.contribution = {{"file", "a.ts"}, {"type_ref_names", {"Old"}}};
  row.type_ref_names = {"Old"};
  row = with_type_ref_names(std::move(row), {"Zed", "Alpha"});
  EXPECT_EQ(row.contribution["type_ref_names"], json({"Alpha", "Zed"}));
  EXPECT_EQ(row.type_ref_names, (std::set<std::string>{"Alpha", "Zed"}));
  // An empty set removes the JSON member altogether, the same form the step writes for a file
  // without type names.
  row = with_type_ref_names(std::move(row), {});
  EXPECT_FALSE(row.contribution.contains("type_ref_names"));
  EXPECT_TRUE(row.type_ref_names.empty());
}

}  // namespace
}  // namespace contribution_test
}  // namespace qor::inspect::scanners::dead_code
