// The five store reads on a store filled by hand with the rows a build writes.
#include "callgraph_store/queries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callgraph_store_test_support.h"

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;

// a.ts: function run (line 4), method Server::run (line 9), main (line 20) calling both; b.ts:
// three nodes named load and a caller; c.ts: one load.
constexpr std::string_view kRows =
    "INSERT INTO files VALUES('a.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('b.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO files VALUES('c.ts','h',0,1,'typescript',0,0,'s',0);"
    "INSERT INTO nodes VALUES('n-run','a.ts','run','run','function',3,0,5,1,0,'function run()',1,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-srun','a.ts','run','Server::run','method',8,2,10,3,0,NULL,0,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-main','a.ts','main','main','function',19,0,30,1,0,'function main()',0,0,0,1,'p');"
    "INSERT INTO nodes VALUES('n-l1','b.ts','load','load','function',40,0,41,1,0,NULL,0,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-l2','b.ts','load','A::load','method',-5,0,2,1,0,NULL,0,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-l3','b.ts','load','B::load','method',12,0,13,1,0,NULL,0,0,0,0,'p');"
    "INSERT INTO nodes VALUES('n-l4','c.ts','load','load','function',6,0,7,1,0,NULL,0,0,0,0,'p');"
    // main calls run twice (resolved), Server::run once (name_match, unresolved); a gone caller
    // also calls run; one edge names a node that does not exist.
    "INSERT INTO refs VALUES('r1','n-main','a.ts','call','run','run',NULL,NULL,NULL,NULL,NULL,0,21,300,305,'resolved','n-run','a.ts','run','p');"
    "INSERT INTO refs VALUES('r2','n-main','a.ts','call','run','run',NULL,NULL,NULL,NULL,NULL,0,21,200,205,'resolved','n-run','a.ts','run','p');"
    "INSERT INTO refs VALUES('r3','n-main','a.ts','call','run','s.run',NULL,NULL,NULL,NULL,NULL,0,-1,400,410,'unresolved',NULL,NULL,NULL,'p');"
    "INSERT INTO refs VALUES('r4','n-gone','a.ts','call','run','run',NULL,NULL,NULL,NULL,NULL,0,2,10,13,'resolved','n-run','a.ts','run','p');"
    "INSERT INTO refs VALUES('r5','n-main','a.ts','call','ghost','ghost',NULL,NULL,NULL,NULL,NULL,0,25,500,505,'resolved','n-none','a.ts','ghost','p');"
    "INSERT INTO refs VALUES('r6','n-main','a.ts','call',NULL,'x.y.z',NULL,NULL,NULL,NULL,NULL,0,26,600,605,'unresolved',NULL,NULL,NULL,'p');"
    "INSERT INTO refs VALUES('r7','n-main','a.ts','call',NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,27,700,705,'unresolved',NULL,NULL,NULL,'p');"
    "INSERT INTO refs VALUES('r8','n-main','a.ts','import','run','run',NULL,NULL,NULL,NULL,NULL,0,1,0,5,'unresolved',NULL,NULL,NULL,'p');"
    "INSERT INTO edges VALUES('e1','r1','n-main','n-run','a.ts','run','call',21,'treesitter+resolver');"
    "INSERT INTO edges VALUES('e2','r2','n-main','n-run','a.ts','run','call',21,'treesitter+resolver');"
    "INSERT INTO edges VALUES('e3','r3','n-main','n-srun','a.ts','Server::run','call',-1,'name_match');"
    "INSERT INTO edges VALUES('e4','r4','n-gone','n-run','a.ts','run','call',2,'treesitter+resolver');"
    "INSERT INTO edges VALUES('e5','r5','n-main','n-none','a.ts','ghost','call',25,'treesitter+resolver');";

// Each test gets its own store in its own directory, so those that delete the ready row or drop a
// table leave the others untouched.
class StoreQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    store = test::open_ready(dir.path(), dir / "s.sqlite", true);
    ASSERT_TRUE(store);
    qor::test::sqlite_cli(dir / "s.sqlite", kRows);
  }
  // Expected edges embed whole nodes, so they are read from the store instead of being spelled out
  // again. The guard ends on return, so the lock is free when the test goes on to run a query on
  // the store. An unknown id records a failure and yields an empty node.
  StoreNode node(std::string_view id) {
    auto guard = store->lock();
    auto found = node_by_id(guard.conn(), id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : StoreNode{};
  }
  TempDir dir;
  StoreHandle store;
};

// Keeps the order of the result, so comparing ids checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<StoreNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST_F(StoreQueries, NodesInFileByName) {
  qor::test::write_file(dir / "a.ts", "");  // "./a.ts" becomes its key through the file on disk
  struct Case {
    std::string file;
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"a.ts", "run", {"n-srun", "n-run"}},  // "Server::run" sorts before "run"
      {(dir.path() / "a.ts").string(), "run", {"n-srun", "n-run"}},
      {"./a.ts", "Server::run", {"n-srun"}},
      {"a.ts", "Client::run", {}},
      {"b.ts", "load", {"n-l2", "n-l3", "n-l1"}},
      {"missing.ts", "run", {}},
  };
  for (const auto& c : cases) {
    auto got = nodes_in_file_by_name(*store, c.file, c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.ids) << c.file << " " << c.name;
  }
}

TEST_F(StoreQueries, NodeLinesBecomeOneBasedFromTheirLow32Bits) {
  struct Case {
    std::int64_t stored;
    std::uint32_t read;
  };
  // Negative values are raised to 0 before the low 32 bits are taken, so -5 reads as 1. 4294967301
  // keeps 5 and reads as 6, and 4294967296 keeps 0 and reads as 1. At 4294967295 adding 1 would
  // wrap to 0, so the value stays at the maximum.
  const Case cases[] = {{0, 1}, {-5, 1}, {41, 42}, {4294967294, 4294967295}, {4294967295, 4294967295},
                        {4294967296, 1}, {4294967301, 6}};
  for (const auto& c : cases) {
    // n-l4 is the only node in c.ts, so each case overwrites the same row and the query must
    // return exactly one node.
    qor::test::sqlite_cli(dir / "s.sqlite", fmt::format("UPDATE nodes SET start_line = {} WHERE id = 'n-l4';", c.stored));
    auto got = nodes_in_file_by_name(*store, "c.ts", "load");
    ASSERT_TRUE(got && got->size() == 1u) << c.stored;
    EXPECT_EQ((*got)[0].start_line, c.read) << c.stored;
  }
}

TEST_F(StoreQueries, NodesByNameGivesOneCandidatePerFileWithItsFirstLine) {
  auto got = nodes_by_name(*store, "load");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<TargetCandidate>{{"b.ts", 1}, {"c.ts", 7}}));
  auto scoped = nodes_by_name(*store, "B::load");
  ASSERT_TRUE(scoped);
  // Only matching nodes count towards the line: B::load alone gives 13, although A::load in the
  // same file starts earlier.
  EXPECT_EQ(*scoped, (std::vector<TargetCandidate>{{"b.ts", 13}}));
}

// Edges are found by the target's scoped symbol, so the call to Server::run is not among the
// callers of run.
TEST_F(StoreQueries, CallersSkipGoneSourcesInSourceThenByteOrder) {
  auto got = callers_of(*store, "a.ts", "run");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);  // the edge from n-gone is left out
  const StoreNode main = node("n-main");
  const StoreNode run = node("n-run");
  EXPECT_EQ((*got)[0], (CallEdge{main, run, "a.ts", "run", 21, true, 200, 205, "treesitter+resolver"}));
  EXPECT_EQ((*got)[1].byte_start, 300u);
  auto absolute = callers_of(*store, (dir.path() / "a.ts").string(), "run");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, *got);
}

// The four edges come in byte order 200, 300, 400, 500, which puts the heuristic one at index 2
// and the one without a target node at index 3.
TEST_F(StoreQueries, CalleesIncludeHeuristicEdgesAndMissingTargets) {
  const StoreNode main = node("n-main");
  auto got = callees_of(*store, main);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // The stored line -1 becomes 0, not 1 as it would for a node. The resolved flag is false because
  // the ref r3 has the status 'unresolved', even though an edge to a real node exists.
  EXPECT_EQ((*got)[2], (CallEdge{main, node("n-srun"), "a.ts", "Server::run", 0, false, 400, 410, "name_match"}));
  // n-none has no node row, so the target is empty, but the edge still carries the file and symbol
  // it was aimed at.
  EXPECT_EQ((*got)[3], (CallEdge{main, std::nullopt, "a.ts", "ghost", 25, true, 500, 505, "treesitter+resolver"}));
}

TEST_F(StoreQueries, UnresolvedCallsLeaveOutThoseWithAHeuristicEdge) {
  const StoreNode main = node("n-main");
  auto got = unresolved_calls_of(*store, main);
  ASSERT_TRUE(got) << got.error().message();
  // r3 is unresolved too but has edge e3, and r8 is an import, so only r6 and r7 remain. With no
  // short name, r6 uses its full text for both fields; r7 has neither and gets an empty symbol and
  // no full text.
  EXPECT_EQ(*got, (std::vector<UnresolvedCall>{{main, "x.y.z", "x.y.z", 26, 600, 605}, {main, "", std::nullopt, 27, 700, 705}}));
}

TEST_F(StoreQueries, EveryQueryRefusesAStoreThatIsNotReady) {
  const StoreNode main = node("n-main");
  // The store was opened while ready and loses the row afterwards, so the refusal shows that every
  // query checks readiness itself instead of relying on the check at opening.
  qor::test::sqlite_cli(dir / "s.sqlite", "DELETE FROM meta WHERE k = 'ready';");
  const std::string want = "callgraph store unavailable: database is missing, stale, or mid-build";
  // The queries return different result types, hence the generic lambda. A query that wrongly
  // succeeds shows up as "ok" in the mismatch, and error() is not called on a success.
  auto message = [](const auto& result) { return result ? std::string("ok") : result.error().message(); };
  EXPECT_EQ(message(nodes_in_file_by_name(*store, "a.ts", "run")), want);
  EXPECT_EQ(message(nodes_by_name(*store, "run")), want);
  EXPECT_EQ(message(callers_of(*store, "a.ts", "run")), want);
  EXPECT_EQ(message(callees_of(*store, main)), want);
  EXPECT_EQ(message(unresolved_calls_of(*store, main)), want);
}

TEST_F(StoreQueries, ABrokenTableIsASqliteError) {
  // The ready row stays in place, so the query passes the readiness check and fails on the missing
  // table, with SQLite's own message after the prefix.
  qor::test::sqlite_cli(dir / "s.sqlite", "DROP TABLE edges;");
  auto got = callers_of(*store, "a.ts", "run");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sqlite error: no such table: edges");
}

}  // namespace
}  // namespace qor::callgraph_store
