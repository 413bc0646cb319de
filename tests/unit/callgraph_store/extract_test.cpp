// File extraction into store rows: node rows with their positions, ordinals and flags, raw
// references of every kind, dispatch hints, the surface fingerprint, ids against b3sum, and the
// guarantees the cold build relies on (determinism across threads, one read per file, skipped
// files).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "callgraph_store/extract.h"
#include "callgraph_store/module_refs.h"
#include "parser/file_stamp.h"
#include "parser_test_support.h"
#include "storage_test_support.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using parser::LangId;
using parser::SymbolKind;

// b3sum's digest of texts joined with NUL bytes.
std::string b3sum_joined(const fs::path& scratch, const std::vector<std::string>& parts) {
  // The NUL keeps the borders between parts: without it {"ab", "c"} and {"a", "bc"} would both
  // hash as "abc". It goes only between parts, so a single part is hashed as it stands.
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('\0');
    joined += parts[i];
  }
  const fs::path file = scratch / "b3sum-input";
  qor::test::write_file(file, joined);
  return qor::test::b3sum_file(file);
}

// A failure is recorded with its message but does not end the test: the caller gets empty rows.
// Tests that index into the rows therefore assert the count first.
FileRows extract_ok(const fs::path& root, const fs::path& path) {
  auto rows = extract_file_rows(root, path);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  return rows ? std::move(*rows) : FileRows{};
}

// One row as text, for tables that read like the rows themselves.
std::string node_text(const NodeRow& n) {
  // Lines and columns are zero-based and the end column is exclusive: in "export function run" the
  // name starts at 16 and ends at 19. A flag is printed when set, so an unexpected one breaks the
  // comparison.
  return fmt::format("{} {} {} {}:{}-{}:{} #{}{}{}{}{}", n.scoped_name, n.name, n.kind, n.start_line, n.start_col,
                     n.end_line, n.end_col, n.range_ordinal, n.exported ? " exported" : "",
                     n.is_default_export ? " default" : "", n.is_type_like ? " type" : "",
                     n.is_callgraph_entry_point ? " entry" : "");
}

std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// The keys come from an ordered set, so the joined text is stable. full_ref does not go through
// opt because it is a handle that several rows can share, not an optional string.
std::string ref_text(const RawRef& r) {
  std::string keys;
  for (const auto& k : r.candidate_files.get()) keys += (keys.empty() ? "" : ",") + k;
  return fmt::format("{} L{} {}..{} short={} full={} module={} ikind={} local={} requested={} ns={} scope={}{} [{}]",
                     r.kind, r.line, r.byte_start, r.byte_end, opt(r.short_name),
                     r.full_ref ? *r.full_ref : std::string("-"), opt(r.module_path), opt(r.import_kind),
                     opt(r.local_name), opt(r.requested_name), opt(r.namespace_alias), opt(r.caller_scope),
                     r.wildcard ? " wildcard" : "", keys);
}

class ExtractTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& rel, std::string_view text) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    qor::test::write_file(p, text);
    return p;
  }
  const fs::path& root() const { return dir_.path(); }

  qor::test::TempDir dir_;
};

// The margin counts rows from 0, as node rows do; raw references report that number plus one. Byte
// offsets count from the start of the text: the first line takes 45 bytes with its newline, so the
// second import spans 45..72. Changing a line's length shifts the expected offsets after it and
// the ids that hash them.
constexpr std::string_view kApp =
    "import { helper as h, other } from './util';\n"  // 0
    "import * as ns from './ns';\n"                     // 1
    "import './side';\n"                                // 2
    "\n"                                                // 3
    "export function run() {\n"                         // 4
    "  h();\n"                                          // 5
    "  ns.go();\n"                                      // 6
    "}\n"                                               // 7
    "\n"                                                // 8
    "class K {\n"                                       // 9
    "  run() { this.x.y(); }\n"                         // 10
    "}\n"                                               // 11
    "\n"                                                // 12
    "start();\n"                                        // 13
    "export * from './lib';\n"                          // 14
    "export { K as Klass, run };\n";                    // 15

TEST_F(ExtractTest, RowsOfAFile) {
  // ./ns and ./side are imported but never written: candidate keys are the names a specifier could
  // mean, whether or not a file is there.
  write("src/util.ts", "export function helper() {}\n");
  write("src/lib/index.ts", "export const v = 1;\n");
  const fs::path app = write("src/app.ts", kApp);
  FileRows rows = extract_ok(root(), "src/app.ts");
  EXPECT_EQ(rows.key, "src/app.ts");
  EXPECT_EQ(rows.abs_path, app);
  EXPECT_EQ(rows.lang, LangId::TypeScript);

  std::vector<std::string> nodes;
  // Nodes come sorted by scoped name in byte order, not by position: '<' sorts before 'K', and
  // K::run on row 10 comes before run on row 4.
  for (const auto& n : rows.nodes) nodes.push_back(node_text(n));
  EXPECT_EQ(nodes, (std::vector<std::string>{
                       "<top-level> <top-level> function 0:0-0:0 #0",
                       "K K class 9:6-9:7 #0 exported type",
                       // A method named like an exported function of the file counts as exported.
                       "K::run run method 10:2-10:5 #0 exported",
                       "run run function 4:16-4:19 #0 exported entry",
                   }));
  for (const auto& n : rows.nodes) EXPECT_EQ(n.file_path, "src/app.ts");

  // The keys a relative specifier without extension may name: eight files and eight index files.
  auto module_keys = [](const std::string& base) {
    // Spelled out here instead of calling module_target_candidates, so the import rows are checked
    // against an independent list. The set gives the order in which ref_text prints the keys: '.'
    // sorts before '/', so the eight src/util.* keys precede the src/util/index.* ones.
    std::set<std::string> keys;
    for (const char* ext : {"ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"}) {
      keys.insert(base + "." + ext);
      keys.insert(base + "/index." + ext);
    }
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
  };
  std::vector<std::string> refs;
  for (const auto& r : rows.raw_refs) refs.push_back(ref_text(r));
  // The fixed indexes below need this count: four calls, grouped by caller in the order of the
  // nodes, then three imports, one re-export and the two entries of the export list.
  ASSERT_EQ(refs.size(), 10u);
  // Every call carries the file's whole import dependency set.
  std::string deps;
  for (const auto& k : rows.raw_refs[0].candidate_files.get()) deps += (deps.empty() ? "" : ",") + k;
  std::set<std::string> expected_deps;
  // ./lib is left out: it is re-exported, not imported, and calls carry the import targets alone.
  // That makes three times 16 keys.
  for (const auto* m : {"./util", "./ns", "./side"}) {
    auto keys = module_target_candidates(root(), app, m);
    expected_deps.insert(keys.begin(), keys.end());
  }
  EXPECT_EQ(rows.raw_refs[0].candidate_files.get(), expected_deps);
  // A literal key backs up the comparison above, which takes its expected value from the project's
  // own function and would also hold if both sides were empty.
  EXPECT_TRUE(expected_deps.contains("src/util.ts"));
  // A call inside a method belongs to the method alone, not to its class as well.
  EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.begin() + 4),
            (std::vector<std::string>{
                "call L14 173..180 short=start full=start module=- ikind=- local=start requested=start ns=- "
                "scope=<top-level> [" + deps + "]",
                "call L11 156..166 short=y full=this.x.y module=- ikind=- local=y requested=y ns=this scope=K::run [" +
                    deps + "]",
                "call L6 117..120 short=h full=h module=- ikind=- local=h requested=h ns=- scope=run [" + deps + "]",
                "call L7 124..131 short=go full=ns.go module=- ikind=- local=go requested=go ns=ns scope=run [" + deps +
                    "]",
            }));
  EXPECT_EQ(std::vector<std::string>(refs.begin() + 4, refs.end()),
            (std::vector<std::string>{
                "import L1 0..44 short=- full=import { helper as h, other } from './util'; module=./util ikind=value "
                "local=h,other requested=helper,other ns=- scope=- [" + module_keys("src/util") + "]",
                "import L2 45..72 short=- full=import * as ns from './ns'; module=./ns ikind=value local=ns "
                "requested=- ns=ns scope=- wildcard [" + module_keys("src/ns") + "]",
                // Binds nothing: no local or requested name.
                "import L3 73..89 short=- full=import './side'; module=./side ikind=side_effect local=- requested=- "
                "ns=- scope=- [" + module_keys("src/side") + "]",
                "reexport L15 182..204 short=- full=export * from './lib'; module=./lib ikind=reexport local=- "
                "requested=- ns=- scope=- wildcard [" + module_keys("src/lib") + "]",
                "export_alias L16 205..232 short=- full=export { K as Klass, run }; module=- ikind=export_alias "
                "local=K requested=Klass ns=- scope=- []",
                "export_alias L16 205..232 short=- full=export { K as Klass, run }; module=- ikind=export_alias "
                "local=run requested=run ns=- scope=- []",
            }));
  // Call references name their caller's node; the others have none.
  const std::map<std::string, std::string> node_of = [&] {
    std::map<std::string, std::string> m;
    for (const auto& n : rows.nodes) m[n.scoped_name] = n.id;
    return m;
  }();
  for (const auto& r : rows.raw_refs) {
    EXPECT_EQ(r.caller_file, "src/app.ts");
    if (r.kind == "call") {
      // at() throws when no node has the caller's scope, so a call without a node row fails the
      // test as well.
      EXPECT_EQ(r.caller_node, node_of.at(*r.caller_scope));
    } else {
      EXPECT_FALSE(r.caller_node);
    }
  }
  // The two entries of one export list hold one copy of its statement.
  EXPECT_EQ(&*rows.raw_refs[8].full_ref, &*rows.raw_refs[9].full_ref);

  // Qualified calls only, by caller in name order.
  std::vector<std::string> hints;
  for (const auto& h : rows.dispatch_hints) {
    // The class K is told apart from K::run so that a hint credited to the class reads "K" in a
    // failure; an unknown caller reads "?". h() and start() have no receiver and give no hint.
    hints.push_back(fmt::format("{} L{} {}..{} {} {}", h.method_name, h.line, h.byte_start, h.byte_end,
                                h.caller_node == node_of.at("K") ? "K" : h.caller_node == node_of.at("K::run") ? "K::run"
                                : h.caller_node == node_of.at("run") ? "run" : "?", h.file));
  }
  EXPECT_EQ(hints, (std::vector<std::string>{"y L11 156..166 K::run src/app.ts", "go L7 124..131 run src/app.ts"}));

  EXPECT_EQ(rows.stamp.content_hash, parser::content_hash_of(kApp));
  EXPECT_EQ(rows.stamp.size, kApp.size());
}

// One id of each kind, computed by b3sum from the texts the ids are defined over.
TEST_F(ExtractTest, IdsMatchB3sum) {
  write("src/util.ts", "export function helper() {}\n");
  write("src/app.ts", kApp);
  FileRows rows = extract_ok(root(), "src/app.ts");
  const fs::path scratch = root() / "scratch";
  fs::create_directories(scratch);
  const std::string key = "src/app.ts";
  ASSERT_EQ(rows.nodes.size(), 4u);
  EXPECT_EQ(rows.nodes[0].id, "top:" + b3sum_joined(scratch, {key}));
  // A position id hashes key:start_line:start_col:end_line:end_col:ordinal as one part, here 4:16
  // to 4:19 with ordinal 0, so moving the name changes the id.
  EXPECT_EQ(rows.nodes[3].id, "pos:" + b3sum_joined(scratch, {key + ":4:16:4:19:0"}));
  ASSERT_EQ(rows.raw_refs.size(), 10u);
  // The hashed parts depend on the kind. A call has its caller's scope, one-based line, byte range
  // and full callee text; an import or re-export has the byte range and module path; an alias has
  // the byte range and both names. Their order counts, since they are joined into one text.
  EXPECT_EQ(rows.raw_refs[3].ref_id, b3sum_joined(scratch, {key, "call", "run", "7", "124", "131", "ns.go", "4"}));
  EXPECT_EQ(rows.raw_refs[5].ref_id, b3sum_joined(scratch, {key, "import", "45", "72", "./ns", "1"}));
  EXPECT_EQ(rows.raw_refs[7].ref_id, b3sum_joined(scratch, {key, "reexport", "182", "204", "./lib", "1"}));
  EXPECT_EQ(rows.raw_refs[9].ref_id,
            b3sum_joined(scratch, {key, "export_alias", "205", "232", "run", "run", "2"}));
  ASSERT_EQ(rows.dispatch_hints.size(), 2u);
  EXPECT_EQ(rows.dispatch_hints[0].id,
            b3sum_joined(scratch, {key, "dispatch", "K::run", "11", "156", "166", "1"}));
}

struct ScanCase {
  const char* label;
  const char* source;
  std::vector<std::string> refs;  // kind, local/module, requested, wildcard
};

// Keeps the order of raw_refs but drops calls and imports, so a case lists just what the scans
// found. It relies on a re-export row having a module path and an alias row having both names.
std::vector<std::string> scan_refs(const FileRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows.raw_refs) {
    if (r.kind == "reexport") out.push_back(fmt::format("reexport {}{}", *r.module_path, r.wildcard ? " *" : ""));
    if (r.kind == "export_alias") out.push_back(fmt::format("alias {}->{}", *r.local_name, *r.requested_name));
  }
  return out;
}

// The re-export and export-list scans read raw text, not syntax.
TEST_F(ExtractTest, ExportScans) {
  // The cases mark the limits of the text scan. Braces that hold plain names count as a list even
  // in an object literal or after module.exports, while bodies with semicolons inside, a list
  // without its closing semicolon and a "from" without a quoted module give nothing.
  const ScanCase cases[] = {
      {"wildcard", "export * from './lib';\n", {"reexport ./lib *"}},
      {"aliased_list", "const a = 1, b = 2;\nexport { a as x, b };\n", {"alias a->x", "alias b->b"}},
      {"list_from", "export { a } from \"./m\";\n", {"reexport ./m"}},
      {"commonjs", "module.exports = { a, b };\n", {"alias a->a", "alias b->b"}},
      {"object_literal", "export const o = { a, b };\n", {"alias a->a", "alias b->b"}},
      {"semicolon_in_body", "export function f() { return 1; }\nexport interface I { a: string; }\n", {}},
      {"commonjs_plain", "module.exports = foo;\n", {}},
      {"no_semicolon", "export const a = 1\nexport { a }\n", {}},
      {"unquoted_from", "export { a } from m;\nexport { b };\n", {"alias b->b"}},
  };
  for (const auto& c : cases) {
    // Each case overwrites one path, so rows kept from an earlier read would show up as the
    // previous case's refs.
    write("src/x.ts", c.source);
    FileRows rows = extract_ok(root(), "src/x.ts");
    EXPECT_EQ(scan_refs(rows), c.refs) << c.label;
  }
}

TEST_F(ExtractTest, NodePositions) {
  // The top-level node: its own id, range 0:0:0:0, never exported or an entry point.
  write("top.py", "print(1)\n");
  FileRows top = extract_ok(root(), "top.py");
  // print(1) runs at top level and needs a caller, hence the one node. t.py below has its only
  // call inside a method and gets no top-level node.
  ASSERT_EQ(top.nodes.size(), 1u);
  EXPECT_EQ(node_text(top.nodes[0]), "<top-level> <top-level> function 0:0-0:0 #0");
  ASSERT_EQ(top.raw_refs.size(), 1u);
  EXPECT_EQ(top.raw_refs[0].caller_node, top.nodes[0].id);

  // Names are found on the symbol's first line, after its start column. Entry points go by the
  // scoped name, so methods of a test class are not taken for module-level test functions.
  write("t.py", "class T:\n    def setUp(self): pass\n    def test_a(self): helper()\n\ndef main(): pass\n");
  FileRows py = extract_ok(root(), "t.py");
  std::vector<std::string> nodes;
  for (const auto& n : py.nodes) nodes.push_back(node_text(n));
  EXPECT_EQ(nodes, (std::vector<std::string>{"T T class 0:6-0:7 #0 type", "T::setUp setUp method 1:8-1:13 #0",
                                             "T::test_a test_a method 2:8-2:14 #0", "main main function 4:4-4:8 #0 entry"}));
}

// Two names that sit at the same position (neither is on the export statement's first line, where
// both declarations start) get ordinals 0 and 1 in name order, and so different ids.
TEST_F(ExtractTest, RangeOrdinals) {
  write("o.ts", "export const\n  a = 1,\n  b = 2;\n");
  FileRows rows = extract_ok(root(), "o.ts");
  std::vector<std::string> nodes;
  for (const auto& n : rows.nodes) nodes.push_back(node_text(n));
  EXPECT_EQ(nodes, (std::vector<std::string>{"a a variable 0:0-0:1 #0 exported", "b b variable 0:0-0:1 #1 exported"}));
  ASSERT_EQ(rows.nodes.size(), 2u);
  // Both names share the range 0:0-0:1, so the ordinal alone separates the hashed texts:
  // o.ts:0:0:0:1:0 and o.ts:0:0:0:1:1.
  EXPECT_NE(rows.nodes[0].id, rows.nodes[1].id);
}

TEST(EntryPointName, Table) {
  // Near misses show which column decides. An exported function named handler is an entry point,
  // the exported method is not. testLogin counts in Tsx but not in Python, where Test_login does,
  // and Go takes TestParse but not testParse. Main and Bootstrap count without being exported, one
  // as a class, the other as a variable.
  struct Case {
    const char* name;
    SymbolKind kind;
    bool exported;
    LangId lang;
    bool entry;
  } cases[] = {
      {"handler", SymbolKind::Function, true, LangId::C, true},
      {"handler", SymbolKind::Method, true, LangId::C, false},
      {"Main", SymbolKind::Class, false, LangId::Java, true},
      {"Bootstrap", SymbolKind::Variable, false, LangId::C, true},
      {"describe", SymbolKind::Function, false, LangId::JavaScript, true},
      {"testLogin", SymbolKind::Function, false, LangId::Tsx, true},
      {"SpecHelper", SymbolKind::Class, false, LangId::TypeScript, true},
      {"testLogin", SymbolKind::Function, false, LangId::Python, false},
      {"Test_login", SymbolKind::Function, false, LangId::Python, true},
      {"teardown", SymbolKind::Method, false, LangId::Python, false},
      {"tearDown", SymbolKind::Function, false, LangId::Python, true},
      {"setUp", SymbolKind::Function, false, LangId::Python, true},
      {"T::setUp", SymbolKind::Method, false, LangId::Python, false},
      {"test_parse", SymbolKind::Function, false, LangId::Rust, true},
      {"TestParse", SymbolKind::Function, false, LangId::Go, true},
      {"testParse", SymbolKind::Function, false, LangId::Go, false},
      {"M::run", SymbolKind::Method, false, LangId::Go, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_entry_point_name(c.name, c.kind, c.exported, c.lang), c.entry) << c.name << " " << parser::lang_name(c.lang);
  }
}

TEST_F(ExtractTest, SurfaceFingerprint) {
  // Each case below changes one thing in this text. Positions are part of the surface: a blank
  // line on top gives a new fingerprint. Function bodies are not: body_edit adds a call to a, and
  // with it a raw reference, yet keeps the fingerprint; it moves no line.
  const std::string base =
      "import { a } from './a';\nexport function f() {\n  return 1;\n}\nexport { f as g };\n";
  struct Case {
    const char* label;
    std::string source;
    bool same;
  } cases[] = {
      {"body_edit", "import { a } from './a';\nexport function f() {\n  return a(2) + 3;\n}\nexport { f as g };\n", true},
      {"line_above", "\nimport { a } from './a';\nexport function f() {\n  return 1;\n}\nexport { f as g };\n", false},
      {"import", "import { a, b } from './a';\nexport function f() {\n  return 1;\n}\nexport { f as g };\n", false},
      {"export_list", "import { a } from './a';\nexport function f() {\n  return 1;\n}\nexport { f as h };\n", false},
      {"signature", "import { a } from './a';\nexport function f(x) {\n  return 1;\n}\nexport { f as g };\n", false},
  };
  write("m.ts", base);
  const std::string before = extract_ok(root(), "m.ts").surface_fingerprint;
  // 64 characters are 32 bytes in hex. The check also catches a failed extraction, whose empty
  // rows would differ from the later ones for the wrong reason.
  EXPECT_EQ(before.size(), 64u);
  for (const auto& c : cases) {
    write("m.ts", c.source);
    EXPECT_EQ(extract_ok(root(), "m.ts").surface_fingerprint == before, c.same) << c.label;
  }
}

// abs_path and lang are not compared. The stamp is, so the file must stay untouched between the
// extractions being compared.
bool same_rows(const FileRows& a, const FileRows& b) {
  return a.key == b.key && a.nodes == b.nodes && a.raw_refs == b.raw_refs && a.dispatch_hints == b.dispatch_hints &&
         a.surface_fingerprint == b.surface_fingerprint && a.stamp == b.stamp;
}

TEST_F(ExtractTest, DeterministicAcrossRunsAndThreads) {
  write("src/util.ts", "export function helper() {}\n");
  write("src/app.ts", kApp);
  const FileRows first = extract_ok(root(), "src/app.ts");
  EXPECT_TRUE(same_rows(first, extract_ok(root(), "src/app.ts")));
  // Sized before the threads start and not resized afterwards: each thread writes just its own
  // element, so no lock is needed.
  std::vector<FileRows> results(8);
  {
    // The inner scope does the joining: the jthread destructors wait for the threads at its
    // closing brace, before results is read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        // The threads pass an absolute path where the first run passed a relative one; both must
        // give the same key and ids.
        auto rows = extract_file_rows(root(), root() / "src/app.ts");
        // A failed extraction leaves the element empty, which the comparison with first then
        // reports.
        if (rows) results[i] = std::move(*rows);
      });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(same_rows(first, r));
}

// A file replaced again and again while it is extracted: the stamp always describes the very
// version the rows were made from (the function's name tells the version).
TEST_F(ExtractTest, StampMatchesTheBytesOfTheRows) {
  std::vector<std::string> versions;
  // Each version has its own name and its own size: v0 takes 25 bytes and v3 takes 3025, so a
  // stamp from another version differs in size as well as in hash.
  for (int i = 0; i < 4; ++i) {
    versions.push_back("export function v" + std::to_string(i) + "() {}\n" + std::string(static_cast<std::size_t>(i) * 1000, ' ') + "\n");
  }
  const fs::path file = write("w.ts", versions[0]);
  // Declared before writer so that it outlives the thread reading it: locals are destroyed in
  // reverse order.
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (std::size_t n = 0; !stop; ++n) parser::test::replace_file(file, versions[n % versions.size()]);
  });
  // A mismatch depends on timing, so one round proves little; repeating raises the chance that a
  // replacement falls within an extraction.
  for (int i = 0; i < 300; ++i) {
    auto rows = extract_file_rows(root(), "w.ts");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->nodes.size(), 1u);
    // The digit after the "v" is the index into versions, so "v2" gives 2. Reading one digit is
    // enough for up to ten versions.
    const std::size_t v = static_cast<std::size_t>(rows->nodes[0].name[1] - '0');
    ASSERT_EQ(rows->stamp.content_hash, parser::content_hash_of(versions[v])) << "iteration " << i;
    ASSERT_EQ(rows->stamp.size, versions[v].size());
  }
  // The writer's loop ends only once this flag is set, and its destructor joins the thread.
  stop = true;
}

TEST_F(ExtractTest, ExtractOrSkip) {
  write("ok.ts", "export function f() {}\n");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is not
  // valid UTF-8.
  const fs::path bad = write("bad.ts", std::string("const s = \"\xc3\x28\";\n"));
  const fs::path unsupported = write("notes.unknownext", "text\n");
  // A directory with a source file's name: the extension fits, but there is no content to read.
  fs::create_directories(root() / "dir.ts");
  auto ok = extract_or_skip(root(), "ok.ts");
  ASSERT_TRUE(std::holds_alternative<FileRows>(ok));
  EXPECT_EQ(std::get<FileRows>(ok).key, "ok.ts");

  struct Case {
    const char* path;
    std::optional<fs::path> stamped;  // the file whose stamp the skip carries
  } cases[] = {
      {"bad.ts", bad},
      {"notes.unknownext", unsupported},
      {"dir.ts", std::nullopt},
      {"missing.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = extract_or_skip(root(), c.path);
    ASSERT_TRUE(std::holds_alternative<SkippedFile>(result)) << c.path;
    const auto& skipped = std::get<SkippedFile>(result);
    EXPECT_EQ(skipped.key, c.path);
    // A stamp is there when the bytes could be read, even if they were then refused as bad text or
    // an unsupported language; the directory and the missing file have none. The assertion also
    // guards the dereference below.
    ASSERT_EQ(skipped.stamp.has_value(), c.stamped.has_value()) << c.path;
    if (c.stamped) {
      EXPECT_EQ(skipped.stamp->content_hash, parser::content_hash_of(qor::test::read_file(*c.stamped)));
    }
  }
  // Called directly, extraction gives the reason: bad UTF-8 counts as an I/O error, and an
  // unsupported file as an extraction error whose message names the path joined to the root, not
  // the one passed in.
  auto err = extract_file_rows(root(), "bad.ts");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().as<CallgraphStoreError::Io>()) << err.error().message();
  err = extract_file_rows(root(), "notes.unknownext");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "callgraph extraction error: invalid request: unsupported file for call graph: " +
                                       (root() / "notes.unknownext").string());
}

TEST(ModuleRefs, ExportListEntries) {
  using Map = std::map<std::string, std::string>;
  // Entries map the local name to the exported one, with one entry per local name: in the second
  // case the empty item is skipped and "a as d" replaces the earlier a, giving a to d and b to c.
  // Without a closing brace there are no entries.
  struct Case {
    const char* statement;
    Map entries;
  } cases[] = {
      {"export { a as x, b };", {{"a", "x"}, {"b", "b"}}},
      {"export { a, , b as c, a as d };", {{"a", "d"}, {"b", "c"}}},
      {"module.exports = { a };", {{"a", "a"}}},
      {"export {};", {}},
      {"export const a = 1;", {}},
      {"export { a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(export_list_entries(c.statement), c.entries) << c.statement;
}

TEST(ModuleRefs, TargetCandidates) {
  qor::test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "src/lib");
  qor::test::write_file(root / "src/lib/util.ts", "export const u = 1;\n");
  // Specifiers are resolved against this file's directory, src/lib, so ../m means src/m. The file
  // itself is not created.
  const fs::path from = root / "src/lib/main.ts";
  using Keys = std::set<std::string>;
  // A .js specifier also names the .ts source of that name. An extension such as .css stays the
  // one candidate, and a bare package name gives none.
  EXPECT_EQ(module_target_candidates(root, from, "./util.js"), (Keys{"src/lib/util.js", "src/lib/util.ts"}));
  EXPECT_EQ(module_target_candidates(root, from, "../a.css"), (Keys{"src/a.css"}));
  EXPECT_EQ(module_target_candidates(root, from, "react"), Keys{});
  const Keys up = module_target_candidates(root, from, "../m");
  // Eight extensions, each as m.ext and as m/index.ext, make 16, though none of these files exist.
  EXPECT_EQ(up.size(), 16u);
  EXPECT_TRUE(up.contains("src/m.ts"));
  EXPECT_TRUE(up.contains("src/m/index.cjs"));
}

}  // namespace
}  // namespace qor::callgraph_store
