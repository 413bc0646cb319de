// The reverse index of consumers over small TypeScript projects: the size check and its message,
// files that fail to extract, the log lines, self-calls and same-file calls, re-exports, namespace
// and default imports, an empty project, and the same consumer lists on every run, also on one
// CPU, and the flat table's lookups. The cached resolvers follow re-export chains far longer than the
// hop bound on a small stack.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge_test_support.h"
#include "callgraph/call_graph.h"
#include "callgraph/reverse_index.h"
#include "parser_test_support.h"
#include "small_stack.h"
#include "support/process.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// A file that exists is overwritten, which the freshness test uses to change a manifest between
// two builds. A CallGraph that is already open learns nothing from this.
void make_files(const fs::path& root, const Files& files) {
  for (const auto& [rel, content] : files) {
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, content);
  }
}

// "caller-file-relative:caller-symbol:line:i|l" for each consumer, in order.
std::vector<std::string> describe(const fs::path& root, std::span<const Consumer> consumers) {
  std::vector<std::string> out;
  for (const Consumer& c : consumers) {
    out.push_back(c.file->lexically_relative(root).string() + ":" + *c.symbol + ":" + std::to_string(c.line) + ":" +
                  (c.via_import ? "i" : "l"));
  }
  return out;
}

// The whole index, one line per consumer, in the index's own order.
std::string dump(const fs::path& root, const ReverseIndex& index) {
  // Nothing is sorted here, so two equal dumps also mean the same order of files, symbols and
  // consumers.
  std::ostringstream out;
  for (const auto& [file, symbols] : index) {
    for (const auto& [symbol, consumers] : symbols) {
      for (const std::string& c : describe(root, consumers)) {
        out << file.lexically_relative(root).string() << "#" << symbol << " <- " << c << "\n";
      }
    }
  }
  return out.str();
}

// The message is spelled out whole, so a change of wording fails the size test. The first number
// is the count that was reached, the second the limit.
std::string too_large(std::size_t count, std::size_t max) {
  return "project has " + std::to_string(count) + " source files, exceeding max_callgraph_files=" +
         std::to_string(max) +
         ". Legacy in-memory call-graph operations (trace_data, dead_code snapshots, and symbol move analysis) are "
         "disabled for this root. Open a specific subdirectory or raise max_callgraph_files in config.";
}

TEST(ReverseIndexSize, LimitCountsWalkedOrListedFiles) {
  TempDir dir;
  // The index names files by canonical path while the helpers compare paths as text, so the root
  // is made canonical first, in case the temporary directory is itself reached through a link.
  const fs::path root = fs::canonical(dir.path());
  // Five sources and one text file: only f0.ts to f4.ts count.
  for (int i = 0; i < 5; ++i) test::write_file(root / ("f" + std::to_string(i) + ".ts"), "export function f() {}\n");
  test::write_file(root / "notes.txt", "not source\n");
  {
    // The limit is inclusive: five files pass with a limit of five.
    CallGraph graph(root);
    EXPECT_TRUE(graph.build_reverse_index(5));
  }
  {
    // Not listed yet: the count stops at the limit plus one, and nothing is extracted.
    CallGraph graph(root);
    // With a limit of 3 the message says 4, although five files exist, because the walk stops as
    // soon as the limit is passed.
    auto result = graph.build_reverse_index(3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "project_too_large");
    EXPECT_EQ(result.error().message(), too_large(4, 3));
    // A refused build leaves the graph as it was: no facts, no file list and no index, rather than
    // an empty one.
    EXPECT_EQ(graph.cached_file_count(), 0u);
    EXPECT_FALSE(graph.project_file_list().has_value());
    EXPECT_FALSE(graph.reverse_index().has_value());
  }
  {
    // Listed already: the true count.
    CallGraph graph(root);
    // Asking for the list first makes the graph keep all five files, so the refusal below can give
    // the true count, 5 against 4.
    EXPECT_EQ(graph.project_files().size(), 5u);
    auto result = graph.build_reverse_index(4);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), too_large(5, 4));
  }
}

TEST(ReverseIndexLog, UnextractableFilesAreSilentAndUncounted) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The bytes ff fe are not valid UTF-8, so broken.ts is found by the walk but yields no facts.
  // The one edge is the call of b in a.ts.
  make_files(root, {{"a.ts", "import { b } from './b';\nexport function a() { b(); }\n"},
                    {"b.ts", "export function b() {}\n"},
                    {"broken.ts", std::string("export function c() {}\n\xff\xfe\n")}});
  LogCapture log("qor::callgraph=debug");
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_reverse_index(5000));
  // The two numbers differ on purpose of the check: 2 files gave facts, 3 were found. The line
  // about edges counts all 3.
  EXPECT_TRUE(LogCapture::any_contains("callgraph: parsed 2 uncached files (3 total project files) in "));
  EXPECT_TRUE(LogCapture::any_contains("callgraph: built reverse index (1 edges over 3 files) in "));
  EXPECT_FALSE(LogCapture::any_contains("broken"));
  EXPECT_EQ(graph.cached_file_count(), 2u);

  // The file that failed is uncached still, and is tried again.
  LogCapture::clear();
  // The log was cleared, so a match can only come from this build. The line appears with 0 because
  // broken.ts was still uncached and failed again; with nothing left uncached there is no such
  // line, as the next test shows.
  ASSERT_TRUE(graph.build_reverse_index(5000));
  EXPECT_TRUE(LogCapture::any_contains("callgraph: parsed 0 uncached files (3 total project files) in "));
}

TEST(ReverseIndexLog, NoInfoLineWhenEverythingIsCached) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, {{"a.ts", "import { b } from './b';\nexport function a() { b(); }\n"},
                    {"b.ts", "export function b() {}\n"}});
  LogCapture log("qor::callgraph=debug");
  CallGraph graph(root);
  // Building both files one by one fills the cache, so the index build has nothing left to extract
  // and writes only the line about the edges.
  ASSERT_TRUE(graph.build_file("a.ts"));
  ASSERT_TRUE(graph.build_file("b.ts"));
  ASSERT_TRUE(graph.build_reverse_index(5000));
  EXPECT_FALSE(LogCapture::any_contains("parsed"));
  EXPECT_TRUE(LogCapture::any_contains("callgraph: built reverse index (1 edges over 2 files) in "));
  EXPECT_EQ(graph.cached_file_count(), 2u);
}

TEST(ReverseIndexLog, EmptyProject) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  LogCapture log("qor::callgraph=debug");
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_reverse_index(5000));
  // A build over no files still leaves an index behind: present and empty, unlike the absent one
  // after a refused build.
  ASSERT_TRUE(graph.reverse_index().has_value());
  EXPECT_TRUE(graph.reverse_index()->empty());
  EXPECT_FALSE(LogCapture::any_contains("parsed"));
  EXPECT_TRUE(LogCapture::any_contains("callgraph: built reverse index (0 edges over 0 files) in "));
}

// One row is a small project and one target in it. The consumers are compared as a list, so their
// order counts, and an empty list means that the target has none.
struct ConsumerCase {
  const char* label;
  Files files;
  const char* target_file;
  const char* target_symbol;
  std::vector<std::string> consumers;
};

// GoogleTest finds this overload through the namespace of ConsumerCase and prints the label;
// without it a failing row would be shown as raw bytes.
void PrintTo(const ConsumerCase& c, std::ostream* os) { *os << c.label; }

const std::vector<ConsumerCase> kConsumerCases = {
    {"self_call_skipped_same_file_call_local",
     {{"a.ts", "function helper() {}\nexport function walk() {\n  walk();\n  helper();\n}\n"}},
     "a.ts", "helper", {"a.ts:walk:4:l"}},
    {"self_call_has_no_entry",
     {{"a.ts", "export function walk() {\n  walk();\n}\n"}},
     "a.ts", "walk", {}},
    {"reexported_render_filed_under_declaring_file",
     {{"impl.ts", "export function render() {}\n"},
      {"index.ts", "export { render } from './impl';\n"},
      {"app.ts", "import { render } from './index';\nexport function main() {\n  render();\n}\n"}},
     "impl.ts", "render", {"app.ts:main:3:i"}},
    {"namespace_member",
     {{"lib.ts", "export function run() {}\n"},
      {"app.ts", "import * as ns from './lib';\nexport function main() {\n  ns.run();\n}\n"}},
     "lib.ts", "run", {"app.ts:main:3:i"}},
    {"member_call_without_namespace_import_not_recorded",
     {{"lib.ts", "export function run() {}\n"},
      {"app.ts", "export function run2() {}\nexport function main(obj) {\n  obj.run();\n}\n"}},
     "lib.ts", "run", {}},
    {"anonymous_default_import",
     {{"widget.tsx", "export default function () {\n  return 1;\n}\n"},
      {"app.tsx", "import Widget from './widget';\nexport function main() {\n  Widget();\n}\n"}},
     "widget.tsx", "<default:widget.tsx>", {"app.tsx:main:3:i"}},
    {"callers_in_byte_order_of_their_keys",
     {{"lib.ts", "export function f() {}\n"},
      {"app.ts", "import { f } from './lib';\nexport function zeta() {\n  f();\n}\nexport function alpha() {\n  f();\n  f();\n}\n"}},
     "lib.ts", "f", {"app.ts:alpha:6:i", "app.ts:alpha:7:i", "app.ts:zeta:3:i"}},
};

class Consumers : public ::testing::TestWithParam<ConsumerCase> {};

TEST_P(Consumers, OfTarget) {
  const ConsumerCase& c = GetParam();
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, c.files);
  CallGraph graph(root);
  // Asking before a build is allowed and gives an empty list, the same answer as for a target
  // without consumers.
  EXPECT_TRUE(graph.consumers_of(root / c.target_file, c.target_symbol).empty());  // before any build
  ASSERT_TRUE(graph.build_reverse_index(5000));
  EXPECT_EQ(describe(root, graph.consumers_of(root / c.target_file, c.target_symbol)), c.consumers);
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, Consumers, ::testing::ValuesIn(kConsumerCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Each build asks the file system afresh: a module that appears, or a manifest that changes,
// between two builds is seen by the second.
TEST(ReverseIndexFreshness, NextBuildSeesModulesAndManifestsChangedSinceTheLast) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, {{"tsconfig.json", R"({"compilerOptions":{"paths":{"@/*":["./old/*"]}}})"},
                    {"app.ts",
                     "import { f } from './lib';\nimport { g } from '@/g';\n"
                     "export function main() {\n  f();\n  g();\n}\n"},
                    {"new/g.ts", "export function g() {}\n"}});
  // The same graph serves both builds; a new one would start with nothing remembered and prove
  // nothing about the second build.
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_reverse_index(5000));
  // Neither import leads anywhere yet: lib.ts is missing, and "@/g" is mapped to old/g.ts, which
  // does not exist.
  EXPECT_TRUE(graph.consumers_of(root / "lib.ts", "f").empty());
  EXPECT_TRUE(graph.consumers_of(root / "new/g.ts", "g").empty());

  make_files(root, {{"lib.ts", "export function f() {}\n"},
                    {"tsconfig.json", R"({"compilerOptions":{"paths":{"@/*":["./new/*"]}}})"}});
  // The graph is told about lib.ts alone. It hears nothing of the changed tsconfig.json, yet "@/g"
  // must now lead to new/g.ts, so import targets have to be worked out again in each build.
  graph.invalidate_file(root / "lib.ts");
  ASSERT_TRUE(graph.build_reverse_index(5000));
  EXPECT_EQ(describe(root, graph.consumers_of(root / "lib.ts", "f")), std::vector<std::string>{"app.ts:main:4:i"});
  EXPECT_EQ(describe(root, graph.consumers_of(root / "new/g.ts", "g")), std::vector<std::string>{"app.ts:main:5:i"});
}

TEST(ReverseIndexShape, ConsumersFromOneFileShareTheirPathAndCaller) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, {{"lib.ts", "export function f() {}\nexport function g() {}\n"},
                    {"app.ts", "import { f, g } from './lib';\nexport function main() {\n  f();\n  g();\n}\n"}});
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_reverse_index(5000));
  // What comes back refers into the graph's index, so it is used here while the graph lives and
  // before another build.
  const auto& f = graph.consumers_of(root / "lib.ts", "f");
  const auto& g = graph.consumers_of(root / "lib.ts", "g");
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(g.size(), 1u);
  // These are pointers, so equality means one stored path and one stored symbol shared by both
  // consumers, not merely equal text.
  EXPECT_EQ(f[0].file, g[0].file);
  EXPECT_EQ(f[0].symbol, g[0].symbol);
  // A consumer's own (file, symbol) pair is a key too, for the next step of a move.
  EXPECT_TRUE(graph.consumers_of(*f[0].file, *f[0].symbol).empty());
}

// A generated project: modules, barrels re-exporting them, callers using named, aliased,
// namespace and default imports, and calls between functions of one file.
void make_generated_project(const fs::path& root, int modules) {
  // In each module the default function calls f and f calls g, which gives consumers within the
  // same file.
  for (int m = 0; m < modules; ++m) {
    const std::string n = std::to_string(m);
    test::write_file(root / ("m" + n + ".ts"),
                     "export function f" + n + "() { return g" + n + "(); }\nexport function g" + n +
                         "() { return 1; }\nexport default function () { return f" + n + "(); }\n");
  }
  // Each barrel takes four modules, so the number of modules must be a multiple of 4; otherwise
  // the last ones would have no barrel although callers import from it. "export *" does not pass
  // on a default export, which is why callers import that from the module itself.
  for (int b = 0; b < modules / 4; ++b) {
    std::string text;
    for (int k = 0; k < 4; ++k) text += "export * from './m" + std::to_string(4 * b + k) + "';\n";
    test::write_file(root / ("barrel" + std::to_string(b) + ".ts"), text);
  }
  for (int c = 0; c < modules; ++c) {
    // Fixed arithmetic instead of random numbers gives the same tree each time. With 120 modules,
    // caller 1 takes f7 from barrel1 and the namespace of m14. Neither 7 nor 13 shares a factor
    // with 120 or 8, so each module is picked once in each role.
    const int a = (c * 7) % modules, d = (c * 13 + 1) % modules;
    const std::string sa = std::to_string(a), sd = std::to_string(d);
    test::write_file(root / ("c" + std::to_string(c) + ".ts"),
                     "import { f" + sa + " } from './barrel" + std::to_string(a / 4) + "';\nimport * as ns from './m" +
                         sd + "';\nimport D from './m" + sa + "';\nexport function run() {\n  f" + sa + "();\n  ns.g" +
                         sd + "();\n  D();\n  local();\n}\nfunction local() { run(); }\n");
  }
}

TEST(ReverseIndexDeterminism, SameIndexOnEveryRunAndOnOneCpu) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_generated_project(root, 120);
  std::string first;
  for (int run = 0; run < 3; ++run) {
    // Each run starts with a new graph, so the files are extracted again instead of coming from
    // the run before.
    CallGraph graph(root);
    ASSERT_TRUE(graph.build_reverse_index(5000));
    const std::string text = dump(root, *graph.reverse_index());
    if (run == 0) first = text;
    EXPECT_EQ(text, first) << "run " << run;
  }
  // Equal dumps could all be empty; these two checks make sure that a named function and an
  // anonymous default export are really in there.
  EXPECT_NE(first.find("m0.ts#f0 <- "), std::string::npos);
  EXPECT_NE(first.find("#<default:m"), std::string::npos);

  // The same build in a process pinned to one CPU, where the pool has one thread to run on.
  const fs::path out = root / "one_cpu.txt";
  process::Options o;
  o.env = {{"QOR_REVERSE_INDEX_ROOT", root.native()}, {"QOR_REVERSE_INDEX_OUT", out.native()}};
  // The child inherits the rest of the environment. Shard settings could put its only test on
  // another shard, so that nothing runs, and an inherited output setting could make it write over
  // the parent's report.
  o.env_remove = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT"};
  o.timeout = std::chrono::minutes(5);
  // The link is read here because inside taskset "/proc/self/exe" would name taskset itself and
  // not this test program.
  auto r = process::run("taskset", {"-c", "0", fs::read_symlink("/proc/self/exe").native(),
                                    "--gtest_filter=ReverseIndexDeterminism.DumpForAnotherProcess"},
                        o);
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message);
  std::ifstream in(out);
  std::stringstream pinned;
  pinned << in.rdbuf();
  // A child that skipped its test would also exit with 0, but it would leave no file, and the
  // empty text read here differs from the first dump.
  EXPECT_EQ(pinned.str(), first);
}

// However the root is spelled, the index names every file by its canonical path, as a build
// from the canonical root does; a file reached through a link inside the project is not walked.
TEST(ReverseIndexPaths, EverySpellingOfTheRootGivesTheCanonicalIndex) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "real";
  fs::create_directories(root);
  make_generated_project(root, 8);
  fs::create_directory_symlink(root, base / "link");
  fs::create_directories(base / "other");
  // This file lies beside the root and is reachable from inside it only through linked.ts. It
  // calls f0 at the top level, so it would show up as a consumer if the walk followed the link.
  test::write_file(base / "other/outside.ts", "import { f0 } from '../real/barrel0';\nf0();\n");
  fs::create_symlink(base / "other/outside.ts", root / "linked.ts");
  std::string expected;
  {
    // The build from the canonical root is the yardstick for the other spellings, which go through
    // a link, a trailing slash and "..".
    CallGraph graph(root);
    ASSERT_TRUE(graph.build_reverse_index(5000));
    expected = dump(root, *graph.reverse_index());
  }
  ASSERT_NE(expected.find("m0.ts#f0 <- "), std::string::npos);
  EXPECT_EQ(expected.find("linked.ts"), std::string::npos);
  EXPECT_EQ(expected.find("outside.ts"), std::string::npos);
  for (const fs::path& spelled : {base / "link", base / "real/", base / "other/../real", base / "link/"}) {
    CallGraph graph(spelled);
    ASSERT_TRUE(graph.build_reverse_index(5000)) << spelled;
    // The dump is taken relative to the canonical root, so a path that kept the spelling of the
    // link would come out differently.
    EXPECT_EQ(dump(root, *graph.reverse_index()), expected) << spelled;
  }
  // A list given from outside is canonicalised file by file.
  CallGraph graph(base / "link");
  // Unlike the walk, a given list may name linked.ts. It is then followed to its target, and the
  // consumer shows as ../other/outside.ts, outside the root; no path keeps the "link/" it was
  // given with.
  graph.set_project_file_list({base / "link/c0.ts", base / "link/m0.ts", base / "link/linked.ts"});
  ASSERT_TRUE(graph.build_reverse_index(5000));
  const std::string given = dump(root, *graph.reverse_index());
  EXPECT_NE(given.find("<- ../other/outside.ts:"), std::string::npos) << given;
  EXPECT_EQ(given.find("link/"), std::string::npos) << given;
}

// The flat index answers lookups as paths compare: a file spelled with doubled slashes is the
// file, one with a trailing slash is not; a symbol is found among its file's others by name.
TEST(ReverseIndexTable, FindsFilesAsPathsCompareAndSymbolsByName) {
  // The consumers below hold pointers to these two, so they must outlive the index.
  const fs::path caller = "/p/app.ts";
  const std::string key = "main";
  auto consumer = [&](std::uint32_t line) { return Consumer{&caller, &key, line, true}; };
  ReverseIndex index;
  // The sizes agree with what is added below: 3 files, 5 symbols, 6 consumers, and 16 as the
  // summed length of the symbol names, 1+5+4+5+1.
  index.reserve(3, 5, 6, 16);
  // The calls build on each other: a symbol goes to the file added last and a consumer to the
  // symbol added last. Files, and the symbols within a file, are added in ascending order. The
  // name f appears under two files and must stay apart.
  index.add_file("/p/a.ts");
  index.add_symbol("f");
  index.add_consumer(consumer(1));
  index.add_file("/p/lib/b.ts");
  index.add_symbol("alpha");
  index.add_consumer(consumer(2));
  index.add_consumer(consumer(3));
  index.add_symbol("beta");
  index.add_consumer(consumer(4));
  index.add_symbol("gamma");
  index.add_consumer(consumer(5));
  index.add_file("/p/lib/c.ts");
  index.add_symbol("f");
  index.add_consumer(consumer(6));

  // Every consumer has a line number of its own, so the lines alone tell which entries a lookup
  // returned.
  const struct {
    const char* file;
    const char* symbol;
    std::vector<std::uint32_t> lines;
  } cases[] = {
      {"/p/a.ts", "f", {1}},
      {"/p//a.ts", "f", {1}},
      {"//p/lib//b.ts", "alpha", {2, 3}},
      {"/p/lib/b.ts", "beta", {4}},
      {"/p/lib/b.ts", "gamma", {5}},
      {"/p/lib/c.ts", "f", {6}},
      {"/p/lib/b.ts", "b", {}},        // between two symbols
      {"/p/lib/b.ts", "zeta", {}},     // after the last
      {"/p/lib/b.ts", "", {}},
      {"/p/lib/b.ts/", "alpha", {}},   // a trailing slash names another path
      {"/p/0.ts", "f", {}},            // before the first file
      {"/p/lib/bb.ts", "alpha", {}},   // between two files
      {"/q.ts", "f", {}},              // after the last
      {"p/a.ts", "f", {}},             // relative
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> lines;
    // A pair that is not in the index gives an empty range, so the loop does not run and lines
    // stays empty.
    for (const Consumer& found : index.find(c.file, c.symbol)) lines.push_back(found.line);
    EXPECT_EQ(lines, c.lines) << c.file << " " << c.symbol;
  }

  std::vector<std::string> order;
  for (const auto& [file, symbols] : index) {
    for (const auto& [symbol, consumers] : symbols) order.push_back(file.string() + "#" + std::string(symbol));
  }
  // Walking the index gives files and symbols in the order they were added; alpha appears once
  // although it has two consumers.
  EXPECT_EQ(order, (std::vector<std::string>{"/p/a.ts#f", "/p/lib/b.ts#alpha", "/p/lib/b.ts#beta",
                                             "/p/lib/b.ts#gamma", "/p/lib/c.ts#f"}));
  // An index with no files at all can be asked too, and finds nothing.
  EXPECT_TRUE(ReverseIndex().find("/p/a.ts", "f").empty());
}

// Run only by the test above, in a process of its own.
TEST(ReverseIndexDeterminism, DumpForAnotherProcess) {
  const char* root = ::getenv("QOR_REVERSE_INDEX_ROOT");
  const char* out = ::getenv("QOR_REVERSE_INDEX_OUT");
  // In an ordinary run the variables are not set and the test skips itself; only the child started
  // by the other test has them.
  if (!root || !out) GTEST_SKIP() << "runs inside SameIndexOnEveryRunAndOnOneCpu";
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_reverse_index(5000));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the parent reads it.
  std::ofstream(out) << dump(root, *graph.reverse_index());
}

TEST(CachedExportedSymbol, ShortChainResolvesLongChainAnswersNoneOnASmallStack) {
  // 40 files make 39 re-exports, which the resolver follows to the end. 3000 files make 2999, past
  // its hop bound, and it must answer none without running out of stack.
  const struct {
    int files;
    bool resolves;
  } cases[] = {{40, true}, {3000, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // The loop stops one short: for 40 files f0 to f38 pass the name on, and f39, written after
    // the loop, declares it.
    for (int i = 0; i + 1 < c.files; ++i) {
      test::write_file(root / ("f" + std::to_string(i) + ".ts"), "export { f } from './f" + std::to_string(i + 1) + "';\n");
    }
    test::write_file(root / ("f" + std::to_string(c.files - 1) + ".ts"), "export function f() {}\n");
    std::optional<Resolved> answer;
    // This tells an answer of none from a body that gave up early: if the build fails the body
    // returns, done stays false, and the long chain cannot pass by accident.
    bool done = false;
    ASSERT_TRUE(test::run_on_small_stack([&] {
      CallGraph graph(root);
      // The build comes first because the resolver below reads only facts that are already cached.
      // The limit is far above the 3000 files.
      if (!graph.build_reverse_index(100000)) return;
      // The record of visited exports starts empty for this one question.
      VisitedExports visited;
      answer = resolve_cached_exported_symbol(root / "f0.ts", "f", graph, visited);
      done = true;
    }));
    ASSERT_TRUE(done) << c.files;
    if (c.resolves) {
      EXPECT_EQ(answer, (Resolved{root / ("f" + std::to_string(c.files - 1) + ".ts"), "f"}));
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
  }
}

TEST(CachedExportedSymbol, ReadsOnlyCachedFacts) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, {{"w.ts", "export default function () {}\nexport function named() {}\n"}});
  CallGraph graph(root);
  // Nothing cached: no default export and no exports, and nothing gets extracted.
  EXPECT_EQ(cached_default_export(graph, root / "w.ts"), std::nullopt);
  // The file does export this name, but the answer is no until its facts are cached; the count of
  // 0 on the next line shows that asking did not extract it.
  EXPECT_FALSE(cached_exports_name(graph, root / "w.ts", "named"));
  EXPECT_EQ(graph.cached_file_count(), 0u);
  ASSERT_TRUE(graph.build_file(root / "w.ts"));
  // The path goes through "." and still finds the entry that was cached under the plain spelling.
  EXPECT_EQ(cached_default_export(graph, root / "." / "w.ts"), "<default:w.ts>");
  EXPECT_TRUE(cached_exports_name(graph, root / "w.ts", "named"));
}

}  // namespace
}  // namespace qor::callgraph
