/*
 * Checks the layout of a newly created store and the rule for when a store counts as ready. The
 * fixture's tests read the file back through the sqlite command line and compare tables, columns,
 * indexes and meta rows with literal text, so a change to the schema must be repeated in these
 * literals. The readiness tests change meta, leave it out or hold a write uncommitted, then put
 * the question in two ways: read_ready_state on a connection that is already open, and
 * store_file_is_ready on a path. The first can report an error, while the second answers only yes
 * or no.
 */
#include "callgraph_store/schema.h"

#include <gtest/gtest.h>

#include "callgraph_store_test_support.h"

namespace qor::callgraph_store {
namespace {

using qor::test::sqlite_cli;
using qor::test::TempDir;

// Hashes the format text with an outside tool, so the expected value does not come from the code
// under test. printf '%s' adds no newline, which would change the hash, and substr drops whatever
// b3sum prints after the 64 hex digits. The text here must change together with the one that
// format_fingerprint hashes.
std::string fingerprint_by_b3sum() {
  return qor::test::shell_output("printf '%s' 'callgraph_store:v1:positional:raw-ref:v7-lean' | b3sum --no-names")
      .substr(0, 64);
}

TEST(CallgraphStoreSchema, FingerprintIsTheBlake3OfTheFormatText) {
  // A 256-bit digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(format_fingerprint().size(), 64u);
  EXPECT_EQ(format_fingerprint(), fingerprint_by_b3sum());
}

class NewStore : public ::testing::Test {
 protected:
  // The handle is local and goes out of scope before a test body starts, so the tests work on the
  // file through its path. A failed ASSERT here makes gtest skip the body.
  void SetUp() override {
    auto store = open(dir.path(), test::kKey, db, std::nullopt, false);
    ASSERT_TRUE(store) << store.error().message();
  }
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path db = dir / "callgraph" / "store.sqlite";
};

// Ordering by rowid gives the order of creation, so moving a statement within the schema fails
// this test even if the result is otherwise equal. The indexes SQLite makes itself for keys and
// UNIQUE constraints have a NULL sql column and are filtered out.
TEST_F(NewStore, HasTheNineTablesEachFollowedByItsIndexes) {
  EXPECT_EQ(sqlite_cli(db, "SELECT type, name, tbl_name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid;"),
            "table|files|files\n"
            "table|nodes|nodes\n"
            "index|idx_nodes_file|nodes\n"
            "index|idx_nodes_name|nodes\n"
            "index|idx_nodes_scoped|nodes\n"
            "table|refs|refs\n"
            "index|idx_refs_short_name|refs\n"
            "index|idx_refs_caller_file|refs\n"
            "index|idx_refs_caller_node_kind|refs\n"
            "index|idx_refs_target_file|refs\n"
            "table|file_dependencies|file_dependencies\n"
            "index|idx_file_dependencies_dep_file|file_dependencies\n"
            "table|edges|edges\n"
            "index|idx_edges_source_kind|edges\n"
            "index|idx_edges_target_kind|edges\n"
            "index|idx_edges_target_file_symbol|edges\n"
            "index|idx_edges_ref_id|edges\n"
            "table|dispatch_hints|dispatch_hints\n"
            "index|idx_dispatch_hints_method|dispatch_hints\n"
            "table|type_ref_names|type_ref_names\n"
            "table|backend_file_state|backend_file_state\n"
            "index|idx_backend_file_state_file|backend_file_state\n"
            "table|meta|meta\n");
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view');"), "0\n");
  EXPECT_NE(sqlite_cli(db, ".schema nodes"), "");
}

// cid|name|type|notnull|default|pk of every column, table by table.
TEST_F(NewStore, EveryColumnHasItsTypeConstraintDefaultAndKey) {
  struct Table {
    const char* name;
    const char* columns;
  };
  // The last field is the column's place in the primary key, counted from 1, or 0 outside it:
  // file_dependencies has 1 and 2, a key of file_path then dep_file. Single TEXT keys show notnull
  // 0 because SQLite does not imply NOT NULL for them. In 5|is_dead_code_root|INTEGER|1|0|0 the
  // column is NOT NULL, defaults to 0 and is not in the key.
  const Table tables[] = {
      {"files",
       "0|path|TEXT|0||1\n1|content_hash|TEXT|1||0\n2|mtime_ns|INTEGER|1||0\n3|size|INTEGER|1||0\n"
       "4|lang|TEXT|1||0\n5|is_dead_code_root|INTEGER|1|0|0\n6|is_public_api|INTEGER|1|0|0\n"
       "7|surface_fingerprint|TEXT|1||0\n8|indexed_at|INTEGER|1||0\n"},
      {"nodes",
       "0|id|TEXT|0||1\n1|file_path|TEXT|1||0\n2|name|TEXT|1||0\n3|scoped_name|TEXT|1||0\n4|kind|TEXT|1||0\n"
       "5|start_line|INTEGER|1||0\n6|start_col|INTEGER|1||0\n7|end_line|INTEGER|1||0\n8|end_col|INTEGER|1||0\n"
       "9|range_ordinal|INTEGER|1||0\n10|signature|TEXT|0||0\n11|exported|INTEGER|1||0\n"
       "12|is_default_export|INTEGER|1||0\n13|is_type_like|INTEGER|1||0\n"
       "14|is_callgraph_entry_point|INTEGER|1||0\n15|provenance|TEXT|1||0\n"},
      {"refs",
       "0|ref_id|TEXT|0||1\n1|caller_node|TEXT|0||0\n2|caller_file|TEXT|1||0\n3|kind|TEXT|1||0\n"
       "4|short_name|TEXT|0||0\n5|full_ref|TEXT|0||0\n6|module_path|TEXT|0||0\n7|import_kind|TEXT|0||0\n"
       "8|local_name|TEXT|0||0\n9|requested_name|TEXT|0||0\n10|namespace_alias|TEXT|0||0\n"
       "11|wildcard|INTEGER|1|0|0\n12|line|INTEGER|1||0\n13|byte_start|INTEGER|1||0\n14|byte_end|INTEGER|1||0\n"
       "15|status|TEXT|1||0\n16|target_node|TEXT|0||0\n17|target_file|TEXT|0||0\n18|target_symbol|TEXT|0||0\n"
       "19|provenance|TEXT|1||0\n"},
      {"file_dependencies", "0|file_path|TEXT|1||1\n1|dep_file|TEXT|1||2\n"},
      {"edges",
       "0|edge_id|TEXT|0||1\n1|ref_id|TEXT|1||0\n2|source_node|TEXT|1||0\n3|target_node|TEXT|0||0\n"
       "4|target_file|TEXT|1||0\n5|target_symbol|TEXT|1||0\n6|kind|TEXT|1||0\n7|line|INTEGER|1||0\n"
       "8|provenance|TEXT|1||0\n"},
      {"dispatch_hints",
       "0|id|TEXT|0||1\n1|method_name|TEXT|1||0\n2|caller_node|TEXT|1||0\n3|file|TEXT|1||0\n"
       "4|line|INTEGER|1||0\n5|byte_start|INTEGER|1||0\n6|byte_end|INTEGER|1||0\n7|provenance|TEXT|1||0\n"},
      {"type_ref_names", "0|name|TEXT|0||1\n"},
      {"backend_file_state",
       "0|backend|TEXT|1||1\n1|workspace_root|TEXT|1||2\n2|file_path|TEXT|1||3\n3|content_hash|TEXT|1||4\n"
       "4|status|TEXT|1||0\n5|updated_at|INTEGER|1||0\n"},
      {"meta", "0|k|TEXT|0||1\n1|v|TEXT|1||0\n"},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(sqlite_cli(db, std::string("PRAGMA table_info(") + t.name + ");"), t.columns) << t.name;
  }
}

TEST_F(NewStore, IndexesCoverTheirColumnsAndNodesRangesAreUnique) {
  // The order within a list matters: an index on caller_node,kind,status can seek by caller_node
  // alone, but not by status alone.
  const std::pair<const char*, const char*> indexes[] = {
      {"idx_nodes_file", "file_path"},
      {"idx_nodes_name", "name"},
      {"idx_nodes_scoped", "scoped_name"},
      {"idx_refs_short_name", "short_name"},
      {"idx_refs_caller_file", "caller_file"},
      {"idx_refs_caller_node_kind", "caller_node,kind,status"},
      {"idx_refs_target_file", "target_file"},
      {"idx_file_dependencies_dep_file", "dep_file"},
      {"idx_edges_source_kind", "source_node,kind"},
      {"idx_edges_target_kind", "target_node,kind"},
      {"idx_edges_target_file_symbol", "target_file,target_symbol,kind"},
      {"idx_edges_ref_id", "ref_id,kind"},
      {"idx_dispatch_hints_method", "method_name"},
      {"idx_backend_file_state_file", "file_path,backend"},
  };
  for (const auto& [name, columns] : indexes) {
    EXPECT_EQ(sqlite_cli(db, std::string("SELECT group_concat(name, ',') FROM pragma_index_info('") + name + "');"),
              std::string(columns) + "\n")
        << name;
  }
  // The UNIQUE constraint is the one index SQLite made for a constraint ("u") besides the key ("pk").
  EXPECT_EQ(sqlite_cli(db, "SELECT origin, \"unique\" FROM pragma_index_list('nodes') WHERE origin != 'c' ORDER BY origin;"),
            "pk|1\nu|1\n");
  // Joins each index of nodes to its columns, since the automatic index has a generated name that
  // is better not written here.
  EXPECT_EQ(sqlite_cli(db, "SELECT group_concat(ii.name, ',') FROM pragma_index_list('nodes') il, "
                           "pragma_index_info(il.name) ii WHERE il.origin = 'u';"),
            "file_path,start_line,start_col,end_line,end_col,range_ordinal\n");
  // The two rows differ only in id, so the primary key accepts both and the equal file and range
  // is what clashes. Each INSERT commits on its own, so the first row stays and the count below is
  // 1.
  EXPECT_NE(sqlite_cli(db, "INSERT INTO nodes VALUES('a','f.ts','n','n','function',0,0,0,1,0,NULL,0,0,0,0,'p');"
                           "INSERT INTO nodes VALUES('b','f.ts','n','n','function',0,0,0,1,0,NULL,0,0,0,0,'p');"),
            "");  // the second row breaks the constraint
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM nodes;"), "1\n");
}

TEST_F(NewStore, CarriesVersionAndFingerprintButIsNotReady) {
  // There is no ready row yet, and that alone keeps a new store from being ready, as version and
  // fingerprint are already in place.
  EXPECT_EQ(sqlite_cli(db, "SELECT k, v FROM meta ORDER BY k;"),
            "fingerprint|" + format_fingerprint() + "\nschema_version|1\n");
  EXPECT_FALSE(store_file_is_ready(db));
}

// The schema batch must be repeatable on a filled store: it may neither fail on existing tables
// nor touch their rows or the ready flag.
TEST_F(NewStore, SchemaBatchAgainKeepsRowsAndReadiness) {
  test::make_ready_file(dir.path(), db);
  sqlite_cli(db, "INSERT INTO files VALUES('a.ts','h',1,2,'typescript',0,0,'s',3);");
  {
    // A name before :: is looked up among namespaces and types only, so db:: is still the
    // namespace although the member db hides it elsewhere. The block closes this connection before
    // the store is opened again.
    auto conn = db::Connection::open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(kSchemaSql));
    ASSERT_TRUE(conn->exec_batch(kSchemaSql));
  }
  auto again = open(dir.path(), test::kKey, db, std::nullopt, true);
  ASSERT_TRUE(again) << again.error().message();
  // Acts on the handle inside the result, letting go of it before the command line reads the file.
  again->reset();
  EXPECT_EQ(sqlite_cli(db, "SELECT * FROM files;"), "a.ts|h|1|2|typescript|0|0|s|3\n");
  EXPECT_TRUE(store_file_is_ready(db));
}

// Readiness is exact: each case sets meta's rows after a build made the store ready.
TEST(CallgraphStoreReadiness, OnlyTheExactThreeValuesAreReady) {
  const std::string fp = format_fingerprint();
  std::string off_by_one = fp;
  // Swaps the last digit for one that is sure to differ: 0 becomes 1, anything else becomes 0. The
  // length stays 64, so only a comparison of the content can notice.
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string sql;
    bool ready;
  };
  // The values are compared as text. '01' and '1 ' would pass if they were converted to numbers,
  // while '10' and the fingerprint with an added 0 would pass if only a prefix were compared.
  const Case cases[] = {
      {"ready 1", "", true},
      {"ready with a blank", "UPDATE meta SET v = '1 ' WHERE k = 'ready';", false},
      {"ready true", "UPDATE meta SET v = 'true' WHERE k = 'ready';", false},
      {"ready 01", "UPDATE meta SET v = '01' WHERE k = 'ready';", false},
      {"ready 10", "UPDATE meta SET v = '10' WHERE k = 'ready';", false},
      {"ready missing", "DELETE FROM meta WHERE k = 'ready';", false},
      {"version 01", "UPDATE meta SET v = '01' WHERE k = 'schema_version';", false},
      {"version missing", "DELETE FROM meta WHERE k = 'schema_version';", false},
      {"fingerprint one character off", "UPDATE meta SET v = '" + off_by_one + "' WHERE k = 'fingerprint';", false},
      {"fingerprint longer", "UPDATE meta SET v = '" + fp + "0' WHERE k = 'fingerprint';", false},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's change to meta out of the next.
    TempDir dir;
    const auto db = dir / "s.sqlite";
    test::make_ready_file(dir.path(), db);
    if (!c.sql.empty()) sqlite_cli(db, c.sql);
    auto conn = db::Connection::open(db);
    ASSERT_TRUE(conn);
    auto ready = read_ready_state(*conn);
    // A deleted row must read as a plain "not ready", not as an error; only a missing table is
    // one, as the next test shows. A failed ASSERT ends the whole loop, whereas the EXPECTs below
    // let the other cases run.
    ASSERT_TRUE(ready) << c.name << ": " << ready.error().message();
    EXPECT_EQ(*ready, c.ready) << c.name;
    EXPECT_EQ(store_file_is_ready(db), c.ready) << c.name;
  }
}

TEST(CallgraphStoreReadiness, NoMetaTableIsAnErrorForTheReaderAndNotReadyForTheProbe) {
  TempDir dir;
  const auto db = dir / "other.sqlite";
  sqlite_cli(db, "CREATE TABLE files(path TEXT);");
  auto conn = db::Connection::open(db);
  ASSERT_TRUE(conn);
  auto ready = read_ready_state(*conn);
  ASSERT_FALSE(ready);
  // The part after the prefix is SQLite's own message, so the reader has to pass it on unchanged.
  EXPECT_EQ(ready.error().message(), "sqlite error: no such table: meta");
  EXPECT_FALSE(store_file_is_ready(db));
  EXPECT_FALSE(store_file_is_ready(dir / "missing.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));  // the probe never creates
}

TEST(CallgraphStoreReadiness, ReaderSeesTheRowsOfItsOwnOpenTransaction) {
  TempDir dir;
  auto store = open(dir.path(), test::kKey, dir / "s.sqlite", std::nullopt, true);
  ASSERT_TRUE(store);
  auto guard = (*store)->lock();
  auto tx = db::Transaction::begin(guard.conn());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(write_ready_flag(guard.conn()));
  // Same connection as the write, so the uncommitted flag is visible to it.
  auto ready = read_ready_state(guard.conn());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  // The probe runs while this thread holds the store's lock and an open transaction, so it must
  // not need that lock. It sees the last committed state, which has no ready flag.
  EXPECT_FALSE(store_file_is_ready(dir / "s.sqlite"));  // other connections see it only after commit
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(store_file_is_ready(dir / "s.sqlite"));
}

}  // namespace
}  // namespace qor::callgraph_store
