// The store walks of call_tree, trace_to and trace_to_symbol on stores filled by hand: orders,
// cuts, counters and the bounds that keep a dense graph from exploding.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "callgraph_store/callgraph_store_test_support.h"
#include "callgraph_store/call_tree.h"
#include "callgraph_store/impact.h"
#include "callgraph_store/trace_to.h"
#include "callgraph_store/trace_to_symbol.h"

namespace qor::callgraph_store {
namespace {

using nlohmann::json;
using qor::test::TempDir;

// Rows written the way a build writes them; nodes are named "<file>#<scoped name>".
class Graph {
 public:
  Graph& node(std::string_view file, std::string_view scoped, int line0, bool entry = false,
              std::string_view signature = "") {
    const auto cut = scoped.rfind("::");
    const std::string_view name = cut == std::string_view::npos ? scoped : scoped.substr(cut + 2);
    // The insert reports true just for the first node of a file, so the files row is written once
    // however many nodes share it.
    if (files_.insert(std::string(file)).second) {
      sql_ += fmt::format("INSERT INTO files VALUES('{}','h',0,1,'typescript',0,0,'s',0);", file);
    }
    // An empty signature becomes NULL, which the expected JSON shows as a missing "signature" key
    // rather than an empty string.
    sql_ += fmt::format("INSERT INTO nodes VALUES('{0}#{1}','{0}','{2}','{1}','function',{3},0,{4},1,0,{5},1,0,0,{6},'p');",
                        file, scoped, name, line0, line0 + 1,
                        signature.empty() ? std::string("NULL") : fmt::format("'{}'", signature), entry ? 1 : 0);
    return *this;
  }
  // A resolved call; `to_node` false leaves the edge's target node empty.
  Graph& call(std::string_view from, std::string_view to_file, std::string_view to_symbol, int line, int byte,
              std::string_view provenance = "treesitter+resolver", bool to_node = true) {
    // The counter is shared with unresolved(), so row ids stay unique across both. The ref and its
    // edge carry the same number, as in r3 and e3.
    const int id = ++refs_;
    // Without a target node the rows still carry the target's file and symbol, which is how a walk
    // can name a callee it has no node for.
    const std::string target = to_node ? fmt::format("'{}#{}'", to_file, to_symbol) : "NULL";
    // Any provenance other than the default marks the ref "unresolved" although an edge is
    // written. This is the shape of a call matched by name or by type.
    sql_ += fmt::format(
        "INSERT INTO refs VALUES('r{0}','{1}','x','call','{3}','{3}',NULL,NULL,NULL,NULL,NULL,0,{4},{5},{6},"
        "'{8}',NULL,'{2}','{3}','p');"
        "INSERT INTO edges VALUES('e{0}','r{0}','{1}',{9},'{2}','{3}','call',{4},'{7}');",
        id, from, to_file, to_symbol, line, byte, byte + 2, provenance,
        provenance == "treesitter+resolver" ? "resolved" : "unresolved", target);
    return *this;
  }
  // Writes a ref and no edge. With no target file to report, the call tree shows such a call under
  // the caller's file and the line of the call.
  Graph& unresolved(std::string_view from, std::string_view name, int line, int byte) {
    const int id = ++refs_;
    sql_ += fmt::format(
        "INSERT INTO refs VALUES('r{0}','{1}','x','call','{2}','{2}',NULL,NULL,NULL,NULL,NULL,0,{3},{4},{5},"
        "'unresolved',NULL,NULL,NULL,'p');",
        id, from, name, line, byte, byte + 2);
    return *this;
  }
  // The statements come out in the order the builder calls were made.
  const std::string& sql() const { return sql_; }

 private:
  std::string sql_;
  std::set<std::string> files_;
  int refs_ = 0;
};

// Each test gets its own directory and store. Members are destroyed in reverse order, so the store
// handle goes before the directory object it was opened in; keep dir declared first.
class Walks : public ::testing::Test {
 protected:
  // The store is opened before the rows are loaded because the script holds only INSERTs and needs
  // the tables to exist. The returned reference belongs to the store member, so use it only while
  // the fixture lives and do not call fill twice in one test while holding it.
  callgraph_store::CallgraphStore& fill(const Graph& g) {
    store = callgraph_store::test::open_ready(dir.path(), dir / "s.sqlite", true);
    // ASSERT macros return void, so a function that returns a value has to use EXPECT here.
    EXPECT_TRUE(store);
    qor::test::sqlite_cli(dir / "s.sqlite", g.sql());
    return *store;
  }
  TempDir dir;
  callgraph_store::StoreHandle store;
};

// main calls g twice on line 3 and once on 4, an unknown name, h by name match, and a symbol of
// b.ts the store has no node for; g calls f; f calls itself.
Graph small_program() {
  Graph g;
  g.node("a.ts", "main", 0, true, "function main()").node("a.ts", "g", 10).node("a.ts", "f", 20).node("a.ts", "h", 30);
  g.call("a.ts#main", "a.ts", "g", 3, 30).call("a.ts#main", "a.ts", "g", 3, 35).call("a.ts#main", "a.ts", "g", 4, 40);
  g.unresolved("a.ts#main", "unknown", 5, 50);
  g.call("a.ts#main", "a.ts", "h", 6, 60, "name_match");
  g.call("a.ts#main", "b.ts", "missing", 7, 70, "treesitter+resolver", false);
  g.call("a.ts#g", "a.ts", "f", 12, 120).call("a.ts#f", "a.ts", "f", 22, 220);
  return g;
}

// On an error this returns a null json, so the caller's comparison fails instead of reading a
// missing result.
json tree(callgraph_store::CallgraphStore& store, std::uint32_t depth, std::uint64_t limit = kMaxCallTreeNodes) {
  auto r = call_tree_result(store, "a.ts", "main", depth, limit);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->to_json() : json();
}

TEST_F(Walks, CallTreeDepthZeroCountsTheDistinctCalls) {
  auto& s = fill(small_program());
  EXPECT_EQ(tree(s, 0), json::parse(R"j({"name": "main", "file": "a.ts", "line": 1, "signature": "function main()",
      "resolved": true, "children": [], "depth_limited": true, "truncated": 5})j"));
}

// The second f under f is where the cycle is cut. It has no children, yet it is not depth limited
// and adds nothing to truncated, which keeps a cycle apart from a depth cut.
TEST_F(Walks, CallTreeInSourceOrderWithLeavesAndCycleCut) {
  auto& s = fill(small_program());
  const json f_cut = json::parse(R"({"name": "f", "file": "a.ts", "line": 21, "resolved": true, "children": [],
      "depth_limited": false, "truncated": 0})");
  json f = f_cut;
  // f_cut is the repeated f; wrapping it once gives main -> g -> f -> f, the deepest chain of the
  // tree.
  f["children"] = json::array({f_cut});
  json g = json::parse(R"({"name": "g", "file": "a.ts", "line": 11, "resolved": true,
      "depth_limited": false, "truncated": 0})");
  g["children"] = json::array({f});
  const json want_children = json::array(
      {g, g, json::parse(R"({"name": "unknown", "file": "a.ts", "line": 5, "resolved": false, "children": [],
                              "depth_limited": false, "truncated": 0})"),
       json::parse(R"({"name": "h", "file": "a.ts", "line": 31, "resolved": true, "children": [],
                       "depth_limited": false, "truncated": 0, "approximate": true, "resolved_by": "name_match"})"),
       json::parse(R"({"name": "missing", "file": "b.ts", "line": 7, "resolved": false, "children": [],
                       "depth_limited": false, "truncated": 0})")});
  // Depth 5 is more than the three calls of that chain, so no node may be reported as limited.
  const json got = tree(s, 5);
  EXPECT_EQ(got["children"], want_children);
  EXPECT_EQ(got["depth_limited"], false);
  // At depth 2 each g's f stops with its one call left out.
  const json shallow = tree(s, 2);
  // The root sums what its subtrees left out: two g children, one omitted call below each, 1 + 1 =
  // 2.
  EXPECT_EQ(shallow["truncated"], 2);
  EXPECT_EQ(shallow["children"][0]["children"][0]["depth_limited"], true);
}

// 25 layers of 4 functions, each calling all 4 of the next layer; layer 0 are entry points.
Graph layers() {
  Graph g;
  for (int layer = 0; layer < 25; ++layer) {
    for (int i = 0; i < 4; ++i) g.node(fmt::format("l{}.ts", layer), fmt::format("f{}", i), i * 10, layer == 0);
  }
  // The last layer makes no calls. From one function of layer 0 there are 4^24 distinct call
  // chains to the last layer, so a walk without bounds could not finish.
  for (int layer = 0; layer + 1 < 25; ++layer) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        g.call(fmt::format("l{}.ts#f{}", layer, i), fmt::format("l{}.ts", layer + 1), fmt::format("f{}", j), i * 10 + j + 1,
               i * 100 + j * 10);
      }
    }
  }
  return g;
}

// Counts the node itself plus everything below it, so a leaf gives 1. Every node must have a
// "children" array, because indexing a const json with an absent key is undefined.
std::uint64_t count_nodes(const json& node) {
  std::uint64_t n = 1;
  for (const auto& child : node["children"]) n += count_nodes(child);
  return n;
}

TEST_F(Walks, DenseGraphsStayWithinTheBoundsTheSameWayEachTime) {
  auto& s = fill(layers());
  // Depth 100 is far beyond the 25 layers, so the node limit of 40 does the cutting, and that cut
  // is reported through depth_limited and truncated as well.
  auto r = call_tree_result(s, "l0.ts", "f0", 100, 40);
  ASSERT_TRUE(r);
  const json first = r->to_json();
  EXPECT_EQ(first["depth_limited"], true);
  EXPECT_GT(first["truncated"].get<std::uint64_t>(), 0u);
  EXPECT_LE(count_nodes(first), 40u);
  // Each expanded node adds 4 children, so sizes run 1, 5, 9 and so on; 37 is the only one from 37
  // to 40, and one more expansion would make 41.
  EXPECT_GT(count_nodes(first), 36u);  // stops only where the next node's children would not fit
  // Repeating the query must cut at the same places, or callers would see the tree change between
  // identical requests.
  EXPECT_EQ(call_tree_result(s, "l0.ts", "f0", 100, 40)->to_json(), first);

  auto paths = trace_to_result(s, "l24.ts", "f0", 100, TraceToBounds{20, 200});
  ASSERT_TRUE(paths);
  // A full path is only 24 calls long, so this flag also reports a stop by the bounds, not just by
  // the depth of 100. The number of paths equals the first bound.
  EXPECT_TRUE(paths->max_depth_reached);
  EXPECT_EQ(paths->paths.size(), 20u);
  EXPECT_EQ(trace_to_result(s, "l24.ts", "f0", 100, TraceToBounds{20, 200})->to_json(), paths->to_json());
}

// Paths are ordered by the entry's name first, so handler comes before both mains. Among the mains
// the direct two-hop path precedes the four-hop ones, and m.ts comes before x.ts where name and
// length are equal.
TEST_F(Walks, TraceToPathsSortedByEntryNameThenLength) {
  Graph g;
  g.node("t.ts", "target", 0).node("t.ts", "a", 5).node("t.ts", "b", 9);
  g.node("m.ts", "main", 0, true).node("h.ts", "handler", 0, true).node("x.ts", "main", 0, true);
  // main(m) -> a -> b -> target; main(m) -> target; handler -> b; main(x) -> a
  g.call("t.ts#a", "t.ts", "b", 6, 60).call("t.ts#b", "t.ts", "target", 10, 100, "type_match");
  g.call("m.ts#main", "t.ts", "a", 1, 10).call("m.ts#main", "t.ts", "target", 2, 20);
  g.call("h.ts#handler", "t.ts", "b", 1, 10).call("x.ts#main", "t.ts", "a", 1, 10);
  auto& s = fill(g);
  // Depth 0 does not mean zero calls: paths of three calls come back and max_depth_reached stays
  // false.
  auto r = trace_to_result(s, "t.ts", "target", 0);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> shapes;
  for (const auto& p : r->paths) {
    std::string shape;
    for (const auto& hop : p) shape += hop.node.file_path + ":" + hop.node.scoped_name + " ";
    shapes.push_back(shape);
  }
  EXPECT_EQ(shapes, (std::vector<std::string>{"h.ts:handler t.ts:b t.ts:target ", "m.ts:main t.ts:target ",
                                              "m.ts:main t.ts:a t.ts:b t.ts:target ",
                                              "x.ts:main t.ts:a t.ts:b t.ts:target "}));
  // Entry points are counted per function, not per path or per name: the two mains in different
  // files count separately, and the one in m.ts counts once for its two paths.
  EXPECT_EQ(r->entry_points_found, 3u);
  EXPECT_EQ(r->truncated_paths, 4u);  // every path ends at an entry point without callers
  EXPECT_FALSE(r->max_depth_reached);
  const json hops = r->to_json()["paths"][0]["hops"];
  EXPECT_EQ(hops[0], json::parse(R"({"symbol": "handler", "file": "h.ts", "line": 1, "is_entry_point": true})"));
  // A hop describes the call that led into it, so the type_match edge from b shows on target, and
  // the first hop has no such keys. Unlike name_match, type_match is not approximate.
  EXPECT_EQ(hops[2]["resolved_by"], "type_match");
  EXPECT_EQ(hops[2]["approximate"], false);

  // One call back from target reaches only main in m.ts and b. The paths through b are cut, which
  // sets the flag.
  auto shallow = trace_to_result(s, "t.ts", "target", 1);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->paths.size(), 1u);  // main -> target only
  EXPECT_TRUE(shallow->max_depth_reached);
}

// A failed search has two outcomes. From main, f is two calls away, so depth 1 gives up with
// complete false; from f, which calls only itself, the search runs dry and is complete with no
// path. Depth 0 still follows one call, as the path to h shows.
TEST_F(Walks, TraceToSymbolBreadthFirst) {
  auto& s = fill(small_program());
  struct Case {
    const char* from;
    const char* target;
    std::uint32_t depth;
    const char* want;
  };
  const Case cases[] = {
      {"main", "main", 3, R"({"complete": true, "path": [{"symbol": "main", "file": "a.ts", "line": 1}]})"},
      {"main", "f", 1, R"({"complete": false, "path": null, "reason": "max_depth_exhausted"})"},
      {"main", "f", 2, R"({"complete": true, "path": [{"symbol": "main", "file": "a.ts", "line": 1},
          {"symbol": "g", "file": "a.ts", "line": 11}, {"symbol": "f", "file": "a.ts", "line": 21}]})"},
      {"main", "h", 0, R"({"complete": true, "path": [{"symbol": "main", "file": "a.ts", "line": 1},
          {"symbol": "h", "file": "a.ts", "line": 31, "approximate": true, "resolved_by": "name_match"}]})"},
      {"f", "main", 16, R"({"complete": true, "path": null, "reason": "no_path_found"})"},
  };
  for (const auto& c : cases) {
    auto r = find_path(s, "a.ts", c.from, c.target, std::nullopt, c.depth);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->to_json(), json::parse(c.want)) << c.from << " -> " << c.target << " depth " << c.depth;
  }
  // f is defined in a.ts, so restricting the target to b.ts leaves nothing to reach, even with
  // enough depth.
  auto in_other_file = find_path(s, "a.ts", "main", "f", std::filesystem::path("b.ts"), 5);
  ASSERT_TRUE(in_other_file);
  EXPECT_EQ(in_other_file->reason, "no_path_found");
}

// Lines count from 1, and 0 is read as the first line. A line past the end gives no value,
// including the empty rest after a final line feed, whereas a blank line inside the text gives an
// empty string. Surrounding blanks and the carriage return are trimmed.
TEST(ImpactLines, LineOfFollowsLineFeeds) {
  struct Case {
    const char* text;
    std::uint32_t line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a\nb", 2, "b"},        {"a\n", 2, std::nullopt}, {"", 1, std::nullopt}, {"  x(1);\r\nz", 0, "x(1);"},
      {"a\n\t \nc", 2, ""}, {"a\nb", 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.text, c.line), c.want) << c.text << " @" << c.line;
}

// The rows are added out of order to show that callers are sorted by file: both a.ts callers, then
// c.ts, then z.ts.
TEST_F(Walks, ImpactSortsSitesAndReadsTheirLinesNow) {
  Graph g;
  g.node("t.ts", "target", 0, false, "function target(a: number, b?: string)");
  g.node("z.ts", "zed", 0, true, "function zed(...rest: number[])").node("a.ts", "alpha", 0);
  g.node("a.ts", "beta", 5, false, "function beta(x)").node("c.ts", "gamma", 0);
  g.call("z.ts#zed", "t.ts", "target", 2, 20).call("a.ts#alpha", "t.ts", "target", 0, 5, "name_match");
  g.call("a.ts#beta", "t.ts", "target", 7, 70).call("c.ts#gamma", "t.ts", "target", 40, 400);
  g.call("a.ts#alpha", "a.ts", "beta", 3, 30);  // beyond depth 1: counted
  auto& s = fill(g);
  qor::test::write_file(dir / "a.ts", "  target(1);\r\n\n\n\n\n\n   target(2, 'x')  \n");
  qor::test::write_file(dir / "z.ts", "x\n\ttarget(3)\n");
  qor::test::write_file(dir / "c.ts", "only one line\n");
  // Depth 0 behaves as depth 1: the four direct callers are listed, and alpha's call of beta is
  // the one counted in truncated.
  auto r = impact_result(s, "t.ts", "target", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_json(), json::parse(R"j({
    "symbol": "target", "file": "t.ts", "signature": "function target(a: number, b?: string)",
    "parameters": ["a", "b"], "total_affected": 4, "affected_files": 3, "depth_limited": true, "truncated": 1,
    "callers": [
      {"caller_symbol": "alpha", "caller_file": "a.ts", "line": 0, "is_entry_point": false, "parameters": [],
       "call_expression": "target(1);", "approximate": true, "resolved_by": "name_match"},
      {"caller_symbol": "beta", "caller_file": "a.ts", "line": 7, "is_entry_point": false, "parameters": ["x"],
       "signature": "function beta(x)", "call_expression": "target(2, 'x')"},
      {"caller_symbol": "gamma", "caller_file": "c.ts", "line": 40, "is_entry_point": false, "parameters": []},
      {"caller_symbol": "zed", "caller_file": "z.ts", "line": 2, "is_entry_point": true, "parameters": ["rest"],
       "signature": "function zed(...rest: number[])", "call_expression": "target(3)"}
    ]})j"));
}

// A relative toFile is taken from the given root, and "src/./a.ts" and the absolute path both
// match the candidate "src/a.ts". A plain text comparison would miss both.
TEST(TraceToSymbolCandidates, ToFileComparedAsPathsAgainstTheRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  qor::test::write_file(dir / "src" / "a.ts", "");
  const std::vector<callgraph_store::TargetCandidate> candidates{{"lib/b.ts", 3}, {"src/a.ts", 9}};
  EXPECT_TRUE(to_file_defines_target(candidates, dir.path(), "src/./a.ts"));
  EXPECT_TRUE(to_file_defines_target(candidates, dir.path(), dir.path() / "src" / "a.ts"));
  EXPECT_FALSE(to_file_defines_target(candidates, dir.path(), "src/c.ts"));
  EXPECT_EQ(candidates_json(candidates),
            json::parse(R"([{"file": "lib/b.ts", "line": 3}, {"file": "src/a.ts", "line": 9}])"));
}

// An empty result lets the search start. Without toFile exactly one defining file is needed; with
// it, that file must be among the candidates.
TEST(TraceToSymbolCandidates, TheTargetIsRefusedByWhatDefinesIt) {
  TempDir dir;
  const std::vector<TargetCandidate> one{{"src/a.ts", 9}};
  const std::vector<TargetCandidate> two{{"lib/b.ts", 3}, {"src/a.ts", 9}};
  const json listed = json::parse(R"([{"file": "lib/b.ts", "line": 3}, {"file": "src/a.ts", "line": 9}])");
  struct Case {
    const char* what;
    // Points at the vectors above, so they must be declared before the table and outlive it.
    const std::vector<TargetCandidate>* candidates;
    std::optional<std::filesystem::path> to_file;
    std::string code;  // empty: the search may start
    std::string message;
    bool lists_candidates = false;
  };
  const std::vector<TargetCandidate> none;
  const Case cases[] = {
      {"one file defines it", &one, std::nullopt, "", ""},
      {"toFile defines it among others", &two, std::filesystem::path("src/a.ts"), "", ""},
      {"toFile does not define it", &two, std::filesystem::path("src/c.ts"), "target_symbol_not_in_file",
       "trace_to_symbol: target symbol 't' is not defined in toFile: ./src/c.ts", true},
      {"nothing defines it", &none, std::nullopt, "target_symbol_not_found",
       "trace_to_symbol: target symbol 't' not found"},
      {"several files define it", &two, std::nullopt, "ambiguous_target",
       "trace_to_symbol: target symbol 't' exists in multiple files; pass 'toFile' to disambiguate", true},
  };
  for (const auto& c : cases) {
    // The last argument is the path as the caller wrote it. The message quotes that text,
    // "./src/c.ts", and not the to_file value used for the comparison.
    const auto refused = refuse_target("1", "t", *c.candidates, dir.path(), c.to_file, "./src/c.ts");
    if (c.code.empty()) {
      EXPECT_FALSE(refused) << c.what;
      continue;
    }
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->data["code"], c.code) << c.what;
    EXPECT_EQ(refused->data["message"], c.message) << c.what;
    // When nothing defines the symbol the "candidates" key must be absent altogether, not an empty
    // list.
    EXPECT_EQ(refused->data.contains("candidates"), c.lists_candidates) << c.what;
    if (c.lists_candidates) {
      EXPECT_EQ(refused->data["candidates"], listed) << c.what;
    }
  }
}

}  // namespace
}  // namespace qor::callgraph_store
