// The caller walk and target resolution on a store filled by hand: target resolution, the answer
// for a target that is missing, call-site de-duplication and the caller walk with its counters.
#include "callgraph_store/caller_walk.h"

#include <gtest/gtest.h>

#include "callgraph_store/callgraph_store_test_support.h"
#include "callgraph_store/gate.h"
#include "callgraph_store/targets.h"

namespace qor::callgraph_store {
namespace {

using nlohmann::json;
using qor::test::TempDir;

// t.ts holds the target; b.ts's b1 calls it twice on line 5 and once on 7; a/x.ts's ax by type,
// b/a.ts's ba by name; r.ts's top calls b1 and ax, main calls top, f calls itself.
constexpr std::string_view kRows =
    "INSERT INTO files VALUES('t.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('b.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('a/x.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('b/a.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('r.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO nodes VALUES('n-T','t.ts','target','target','function',0,0,2,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-run','t.ts','run','run','function',3,0,4,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-srun','t.ts','run','Server::run','method',5,0,6,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-o3','t.ts','over','over','function',29,0,29,9,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-o1','t.ts','over','over','function',9,0,9,9,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-o2','t.ts','over','over','function',19,0,19,9,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-b1','b.ts','b1','b1','function',0,0,9,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-ax','a/x.ts','ax','ax','function',0,0,9,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-ba','b/a.ts','ba','ba','function',0,0,9,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-top','r.ts','top','top','function',0,0,3,1,0,NULL,1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-main','r.ts','main','main','function',0,0,1,1,1,NULL,1,0,0,1,'p');"
    "INSERT INTO nodes VALUES('n-f','r.ts','f','f','function',4,0,6,1,0,NULL,1,0,0,0,'p');";

// Builds the SQL for one call: a refs row and an edges row tied together by the same id, so "1"
// gives r1 and e1. The edge names its target by file and symbol and leaves the node column after
// the source NULL, so a walk has to match on those two texts.
std::string edge(const char* id, const char* source, const char* file, const char* symbol, int line, int byte,
                 const char* provenance = "treesitter+resolver") {
  // The inserts list no columns, so the values must follow the table order exactly. The byte range
  // is always three long: byte 100 gives 100 to 103.
  return fmt::format(
      "INSERT INTO refs VALUES('r{0}','{1}','x','call','{3}','{3}',NULL,NULL,NULL,NULL,NULL,0,{4},{5},{6},'resolved',"
      "NULL,'{2}','{3}','p');"
      "INSERT INTO edges VALUES('e{0}','r{0}','{1}',NULL,'{2}','{3}','call',{4},'{7}');",
      id, source, file, symbol, line, byte, byte + 3, provenance);
}

// Fills a ready store through the sqlite3 tool while the store's own connection stays open, so the
// tests read rows that another connection committed.
class AdapterStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store = callgraph_store::test::open_ready(dir.path(), dir / "s.sqlite", true);
    ASSERT_TRUE(store);
    std::string rows(kRows);
    rows += edge("1", "n-b1", "t.ts", "target", 5, 100);
    rows += edge("2", "n-b1", "t.ts", "target", 5, 120);
    rows += edge("3", "n-b1", "t.ts", "target", 7, 200);
    rows += edge("4", "n-ax", "t.ts", "target", 3, 50, "type_match");
    rows += edge("5", "n-ba", "t.ts", "target", 9, 90, "name_match");
    rows += edge("6", "n-top", "b.ts", "b1", 2, 20);
    rows += edge("7", "n-top", "a/x.ts", "ax", 3, 40);
    rows += edge("8", "n-main", "r.ts", "top", 1, 10);
    rows += edge("9", "n-f", "r.ts", "f", 4, 60);
    qor::test::sqlite_cli(dir / "s.sqlite", rows);
  }
  // A failed query is recorded as a test failure and gives a null JSON value, so the caller's
  // comparisons fail too instead of reading a missing result.
  json callers(std::string_view file, std::string_view symbol, std::uint32_t depth) {
    auto r = callers_result(*store, file, symbol, depth);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->to_json() : json();
  }
  TempDir dir;
  callgraph_store::StoreHandle store;
};

TEST_F(AdapterStore, ResolveTarget) {
  // The plain name fits two nodes with different qualified names, and an exact match on one of
  // them does not settle it. Candidates are listed in byte order, capital S before r.
  auto ambiguous = resolve_target(*store, "t.ts", "run");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "callgraph extraction error: symbol 'run' is ambiguous, candidates: [Server::run, run]");
  auto method = resolve_target(*store, "t.ts", "Server::run");
  ASSERT_TRUE(method);
  EXPECT_EQ(method->node.id, "n-srun");
  // Nodes sharing one qualified name are overloads, not an ambiguity. They were inserted as n-o3,
  // n-o1, n-o2, so getting n-o1 first and n-o3 last shows that insertion order is not used.
  auto overloads = resolve_target(*store, "t.ts", "over");
  ASSERT_TRUE(overloads);
  EXPECT_EQ(overloads->node.id, "n-o1");
  ASSERT_EQ(overloads->candidates.size(), 3u);
  EXPECT_EQ(overloads->candidates[2].id, "n-o3");
  auto missing = resolve_target(*store, "t.ts", "nothing");
  ASSERT_FALSE(missing);
  auto response = store_error_response("1", "callers", missing.error());
  EXPECT_EQ(response.data["message"], "symbol 'nothing' not found in " + (dir.path() / "t.ts").string());
}

TEST_F(AdapterStore, ResolveCalleeFallsBackToTheEdgesOwnNode) {
  auto target = resolve_target(*store, "t.ts", "target");
  ASSERT_TRUE(target);
  auto named = resolve_callee(*store, "t.ts", "target", std::nullopt);
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->node.id, "n-T");
  // The symbol no longer resolves, so the node passed in becomes the sole candidate.
  auto gone_with_node = resolve_callee(*store, "t.ts", "vanished", target->node);
  ASSERT_TRUE(gone_with_node && *gone_with_node);
  EXPECT_EQ((*gone_with_node)->candidates.size(), 1u);
  EXPECT_EQ((*gone_with_node)->node.id, "n-T");
  // With neither a match nor a node, the call still succeeds and holds an empty optional; a
  // vanished callee is not an error.
  auto gone = resolve_callee(*store, "t.ts", "vanished", std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(AdapterStore, CallersDepthOneGroupsByFileAndCountsTheNextLevel) {
  const json want = json::parse(R"({
    "symbol": "target", "file": "t.ts", "total_callers": 4, "scanned_files": 5,
    "depth_limited": true, "truncated": 4,
    "callers": [
      {"file": "a/x.ts", "callers": [{"symbol": "ax", "line": 3, "approximate": false, "resolved_by": "type_match"}]},
      {"file": "b.ts", "callers": [{"symbol": "b1", "line": 5}, {"symbol": "b1", "line": 7}]},
      {"file": "b/a.ts", "callers": [{"symbol": "ba", "line": 9, "approximate": true, "resolved_by": "name_match"}]}
    ]})");
  EXPECT_EQ(callers("t.ts", "target", 1), want);
  // Depth 0 is treated as depth 1.
  EXPECT_EQ(callers("t.ts", "target", 0), want);
}

TEST_F(AdapterStore, CallersDepthTwoKeepsWalkOrderInsideAGroup) {
  const json got = callers("t.ts", "target", 2);
  // Four direct callers plus top twice, once through b1 and once through ax.
  EXPECT_EQ(got["total_callers"], 6);
  EXPECT_EQ(got["truncated"], 2);  // main calls top: once along each chain
  EXPECT_EQ(got["callers"][3], json::parse(R"({"file": "r.ts", "callers": [{"symbol": "top", "line": 3},
                                                                          {"symbol": "top", "line": 2}]})"));
}

TEST_F(AdapterStore, RecursionAndNoCallers) {
  // The self-call is reported once, and the same edge counts again as the next level, hence one
  // truncated caller.
  const json recursive = callers("r.ts", "f", 1);
  EXPECT_EQ(recursive["callers"], json::parse(R"([{"file": "r.ts", "callers": [{"symbol": "f", "line": 4}]}])"));
  EXPECT_EQ(recursive["depth_limited"], true);
  EXPECT_EQ(recursive["truncated"], 1);
  const json lonely = callers("r.ts", "main", 3);
  EXPECT_EQ(lonely["callers"], json::array());
  EXPECT_EQ(lonely["total_callers"], 0);
  EXPECT_EQ(lonely["depth_limited"], false);
  // Counts the store's five files, even when no caller is found.
  EXPECT_EQ(lonely["scanned_files"], 5);
}

TEST_F(AdapterStore, AStoreNoLongerReadyFailsTheCount) {
  // The rows stay intact and only the flag changes, after the store was opened, so the error shows
  // that the query checks readiness in the database itself.
  qor::test::sqlite_cli(dir / "s.sqlite", "UPDATE meta SET v = '0' WHERE k = 'ready';");
  auto r = callers_result(*store, "t.ts", "target", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(store_error_response("1", "callers", r.error()).data["code"], "callgraph_unavailable");
}

}  // namespace
}  // namespace qor::callgraph_store
