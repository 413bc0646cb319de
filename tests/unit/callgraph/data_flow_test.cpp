// Data-flow tracing over small TypeScript, Python and Rust projects: assignments and declarations
// that pass a value on, calls that carry it into parameters (same file, across files, unresolved),
// the depth limit, cycles, and a same-file chain far longer than the nesting bound, traced on a
// small stack.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "callgraph/call_graph.h"
#include "callgraph/data_flow.h"
#include "callgraph/slash_path.h"
#include "parser_test_support.h"
#include "small_stack.h"
#include "support/process.h"

namespace qor::callgraph {

// Traces a value through small projects written to a temporary directory and compares the hops
// found with expected ones. Each trace test writes its files, builds a CallGraph for the starting
// file and only then calls trace_data_flow, which fills the hop list, the limit flag and the
// visited set handed to it. One table states the hops outright, while a second takes them from
// what node or python3 prints when running the same program. The remaining tests cover a relative
// starting path, the nesting bound and relative_slash_path. The printers let a failed comparison
// show a hop's fields or a case's label.
void PrintTo(const DataFlowHop& h, std::ostream* os) {
  *os << "{" << h.file << ", " << h.symbol << ", " << h.variable << ", " << h.flow_type << ", " << h.line << ", "
      << (h.approximate ? "approx" : "exact") << "}";
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;

using Files = std::vector<std::pair<const char*, const char*>>;

void make_files(const fs::path& root, const Files& files) {
  for (const auto& [rel, content] : files) {
    // Creates "src" before "src/lib.rs" is written. For a bare "a.ts" the parent is the root
    // itself, and creating a directory that exists is no error.
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, content);
  }
}

// Expected hop for a value given to a new name: `symbol` is the function that holds the
// assignment, `variable` the left side as written, and `line` counts from 1.
DataFlowHop assign(const char* file, const char* symbol, const char* variable, std::uint32_t line,
                   bool approximate = false) {
  return {file, symbol, variable, "assignment", line, approximate};
}
// Expected hop for a value passed in a call. When the callee resolves, file, symbol and line are
// those of the function that declares the parameter. When it doesn't, as for obj.method(x), the
// hop is approximate and carries the call's own line and the argument's text.
DataFlowHop param(const char* file, const char* symbol, const char* variable, std::uint32_t line,
                  bool approximate = false) {
  return {file, symbol, variable, "parameter", line, approximate};
}

struct TraceCase {
  const char* label;
  Files files;
  const char* file;
  const char* symbol;
  const char* variable;
  // Bounds calls that enter another file. With 0, the call into lib.ts is not followed, yet the
  // assignment before it is still reported. Same-file calls don't use it up: TraceChain passes 0
  // and still goes through many functions.
  std::uint32_t max_depth;
  std::vector<DataFlowHop> hops;
  // True when a bound cut the trace short. A cycle that ends at an already visited value leaves it
  // false, as in mutual_recursion_across_files.
  bool depth_limited;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.label; }

const std::vector<TraceCase> kTraceCases = {
    {"declaration_then_call",
     {{"a.ts", "function f(p) {}\nexport function main(x) {\n  const y = x;\n  f(y);\n}\n"}},
     "a.ts", "main", "x", 5,
     {assign("a.ts", "main", "y", 3), param("a.ts", "f", "p", 1)}, false},
    {"call_before_declaration",
     {{"a.ts", "function f(p) {}\nexport function main(x) {\n  f(y);\n  const y = x;\n}\n"}},
     "a.ts", "main", "x", 5,
     {assign("a.ts", "main", "y", 4)}, false},
    {"destructuring_is_one_approximate_hop",
     {{"a.ts", "function f(p) {}\nexport function main(props) {\n  const { a, b } = props;\n  f(a);\n}\n"}},
     "a.ts", "main", "props", 5,
     {assign("a.ts", "main", "{ a, b }", 3, true)}, false},
    {"bare_name_member_and_element",
     {{"a.ts", "export function main(x) {\n  let y;\n  y = x + 1;\n  const t = x.total;\n  const e = x[0];\n}\n"}},
     "a.ts", "main", "x", 5,
     {assign("a.ts", "main", "t", 4), assign("a.ts", "main", "e", 5)}, false},
    {"same_value_twice_into_two_parameters",
     {{"lib.ts", "export function f(a, b) {\n  return a + b;\n}\n"},
      {"a.ts", "import { f } from './lib';\nexport function main(x) {\n  f(x, x);\n}\n"}},
     "a.ts", "main", "x", 5,
     {param("lib.ts", "f", "a", 1), param("lib.ts", "f", "b", 1)}, false},
    {"spread_argument",
     {{"a.ts", "function g(p) {}\nexport function main(x) {\n  g(...x);\n}\n"}},
     "a.ts", "main", "x", 5,
     {param("a.ts", "main", "...x", 3, true)}, false},
    {"unresolved_member_call",
     {{"a.ts", "export function main(x, obj) {\n  obj.method(x);\n}\n"}},
     "a.ts", "main", "x", 5,
     {param("a.ts", "method", "x", 2, true)}, false},
    {"plain_call_into_same_file_function",
     {{"a.ts", "function compute(v) {\n  const w = v;\n}\nexport function main(x) {\n  compute(x);\n}\n"}},
     "a.ts", "main", "x", 5,
     {param("a.ts", "compute", "v", 1), assign("a.ts", "compute", "w", 2)}, false},
    {"maximum_depth_zero",
     {{"lib.ts", "export function f(a) {}\n"},
      {"a.ts", "import { f } from './lib';\nexport function main(x) {\n  const y = x;\n  f(y);\n}\n"}},
     "a.ts", "main", "x", 0,
     {assign("a.ts", "main", "y", 3)}, true},
    {"mutual_recursion_across_files",
     {{"a.ts", "import { pong } from './b';\nexport function ping(v) {\n  pong(v);\n}\n"},
      {"b.ts", "import { ping } from './a';\nexport function pong(w) {\n  ping(w);\n}\n"}},
     "a.ts", "ping", "v", 10,
     {param("b.ts", "pong", "w", 2), param("a.ts", "ping", "v", 2)}, false},
    {"python_method_skips_self",
     {{"m.py", "class C:\n    def helper(self, a):\n        b = a\n\n\ndef main(x):\n    helper(x)\n"}},
     "m.py", "main", "x", 5,
     {param("m.py", "C::helper", "a", 2), assign("m.py", "C::helper", "b", 3)}, false},
    {"rust_let_then_call",
     {{"src/lib.rs", "fn f(a: i32) {}\npub fn main(x: i32) {\n    let y = x;\n    f(y);\n}\n"}},
     "src/lib.rs", "main", "x", 5,
     {assign("src/lib.rs", "main", "y", 3), param("src/lib.rs", "f", "a", 1)}, false},
};

class Trace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(Trace, Hops) {
  const TraceCase& c = GetParam();
  TempDir dir;
  // Resolves links in the temporary path, so the root and the paths joined to it have one
  // spelling.
  const fs::path root = fs::canonical(dir.path());
  make_files(root, c.files);
  CallGraph graph(root);
  // Names only the starting file. Hops expected in lib.ts or b.ts have to be reached through its
  // imports.
  ASSERT_TRUE(graph.build_file(c.file));
  std::vector<DataFlowHop> hops;
  bool limited = false;
  TraceVisited visited;
  // The path goes in absolute, while the hops come back with names relative to the root, such as
  // "lib.ts".
  trace_data_flow(graph, root / c.file, c.symbol, c.variable, c.max_depth, 0, hops, limited, visited);
  EXPECT_EQ(hops, c.hops);
  EXPECT_EQ(limited, c.depth_limited);
}

// The label becomes part of the test's name, so labels have to be unique and keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Trace, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Projects that the language's own interpreter runs: every function prints "<symbol>:<parameter>"
// for the parameter that receives the traced value, so the exact parameter hops of the trace must
// name exactly what ran, in order.
struct RunCase {
  const char* label;
  Files files;
  const char* program;
  const char* entry;
  // Function the trace starts in. The traced variable is fixed as "x" in the test, so this
  // function's parameter must have that name.
  const char* symbol;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

// relay(0, y) puts the value second, so a trace that ignored argument positions would name
// `first`. Each function prints before it calls on, which keeps the output in hop order:
// "relay:second", then "sink:value".
const std::vector<RunCase> kRunCases = {
    {"javascript_modules",
     {{"lib.mjs", "export function sink(value) {\n  console.log('sink:value');\n}\n"},
      {"main.mjs",
       "import { sink } from './lib.mjs';\nfunction relay(first, second) {\n  console.log('relay:second');\n"
       "  sink(second);\n}\nfunction main(x) {\n  const y = x;\n  relay(0, y);\n}\nmain(42);\n"}},
     "node", "main.mjs", "main"},
    {"python_functions",
     {{"main.py",
       "def sink(value):\n    print('sink:value')\n\n\ndef relay(first, second):\n    print('relay:second')\n"
       "    sink(second)\n\n\ndef main(x):\n    y = x\n    relay(0, y)\n\n\nmain(42)\n"}},
     "python3", "main.py", "main"},
};

class TraceAgreesWithRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TraceAgreesWithRun, ParameterHopsNameWhatRan) {
  const RunCase& c = GetParam();
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, c.files);
  process::Options o;
  // The entry is a relative name, so the interpreter has to start in the project's root to find
  // it.
  o.cwd = root;
  auto ran = process::run(c.program, {c.entry}, o);
  ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error().message);

  CallGraph graph(root);
  ASSERT_TRUE(graph.build_file(c.entry));
  std::vector<DataFlowHop> hops;
  bool limited = false;
  TraceVisited visited;
  trace_data_flow(graph, c.entry, c.symbol, "x", 5, 0, hops, limited, visited);
  std::string traced;
  for (const DataFlowHop& h : hops) {
    // Assignments print nothing in the programs, so the hop for y is left out. Approximate hops
    // are dropped because they need not name a real parameter.
    if (h.flow_type == "parameter" && !h.approximate) traced += h.symbol + ":" + h.variable + "\n";
  }
  EXPECT_EQ(traced, ran->out);
  EXPECT_FALSE(limited);
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceAgreesWithRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TraceOrigin, RelativePathIsJoinedToTheRoot) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_files(root, {{"src/a.ts", "function f(p) {}\nexport function main(x) {\n  const y = x;\n  f(y);\n}\n"}});
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_file("src/a.ts"));
  // The process's working directory is elsewhere, as it is under a harness.
  ASSERT_NE(fs::current_path(), root);
  std::vector<DataFlowHop> hops;
  bool limited = false;
  TraceVisited visited;
  trace_data_flow(graph, "src/a.ts", "main", "x", 5, 0, hops, limited, visited);
  EXPECT_EQ(hops, (std::vector<DataFlowHop>{assign("src/a.ts", "main", "y", 3), param("src/a.ts", "f", "p", 1)}));
  // The visited key holds the absolute path even though the trace was started with a relative one,
  // and the starting value itself is entered.
  EXPECT_TRUE(visited.contains({(root / "src/a.ts").native(), "main", "x"}));
}

// f0(v0) { f1(v0); } f1(v1) { f2(v1); } ... : every function passes the value to the next.
TEST(TraceChain, SameFileChainStopsAtTheNestingBoundOnASmallStack) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Twice the 1500 hops expected below, so the bound ends the trace and not the end of the chain.
  constexpr int kFunctions = 3000;
  std::string text;
  for (int i = 0; i < kFunctions; ++i) {
    const std::string n = std::to_string(i), next = std::to_string(i + 1);
    text += "function f" + n + "(v" + n + ") {\n  f" + next + "(v" + n + ");\n}\n";
  }
  test::write_file(root / "chain.ts", text);
  std::vector<DataFlowHop> hops;
  bool limited = false;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    CallGraph graph(root);
    // Returning early leaves `hops` empty, which the size check after the run reports.
    if (!graph.build_file("chain.ts")) return;
    TraceVisited visited;
    trace_data_flow(graph, root / "chain.ts", "f0", "v0", 0, 0, hops, limited, visited);
  }));
  // Fatal on mismatch, because front() and back() need a list that is not empty.
  ASSERT_EQ(hops.size(), kMaxNestedTraces);
  EXPECT_TRUE(limited);
  EXPECT_EQ(hops.front(), param("chain.ts", "f1", "v1", 4));
  EXPECT_EQ(hops.back(), param("chain.ts", "f1500", "v1500", 3 * 1500 + 1));
}

// The prefix is compared by whole components: "/w/project" begins with the text "/w/p" but lies
// outside it. Paths outside come back unchanged, the root itself gives an empty string, and
// backslashes turn into slashes.
TEST(RelativeSlashPath, UnderAndOutsideTheRoot) {
  const struct {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/w/p", "/w/p/src/a.ts", "src/a.ts"},
      {"/w/p", "/w/project/a.ts", "/w/project/a.ts"},
      {"/w/p", "/w/p", ""},
      {"/w/p", "/w/p/dir\\name.ts", "dir/name.ts"},
      {"/w/p", "/elsewhere/x.py", "/elsewhere/x.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_slash_path(c.root, c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace qor::callgraph
