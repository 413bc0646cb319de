// The refresh's SQL steps on a store filled by hand: which references a changed file reaches, and
// that deleting a file's rows takes every edge made from its references.
#include "callgraph_store/row_delete.h"

#include <gtest/gtest.h>

#include "callgraph_store_test_support.h"

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;

std::string ref(const char* id, const char* caller, const char* kind, const char* module, const char* target) {
  auto quoted = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
  return fmt::format(
      "INSERT INTO refs VALUES('{}','n','{}','{}','s','s',{},NULL,NULL,NULL,NULL,0,1,0,1,'unresolved',NULL,{},NULL,'p');",
      id, caller, kind, quoted(module), quoted(target));
}

class RowDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    store = test::open_ready(dir.path(), dir / "s.sqlite", true);
    ASSERT_TRUE(store);
    for (const char* f : {"src/util.ts", "src/other.ts", "src/app.ts"}) qor::test::write_file(dir / f, "");
    std::string rows =
        "INSERT INTO file_dependencies VALUES('src/app.ts','src/util.ts');"
        "INSERT INTO file_dependencies VALUES('src/app.ts','src/other.ts');";
    rows += ref("a1", "src/app.ts", "call", nullptr, "src/third.ts");   // a call of a dependent: always
    rows += ref("a2", "src/app.ts", "import", "./util", nullptr);       // names util.ts
    rows += ref("a3", "src/app.ts", "import", "./other", nullptr);      // names other.ts only
    rows += ref("a4", "src/app.ts", "export_alias", nullptr, nullptr);  // only through its target
    rows += ref("a5", "src/app.ts", "reexport", nullptr, nullptr);
    rows += ref("b1", "src/lone.ts", "export_alias", nullptr, "src/util.ts");
    rows += ref("b2", "src/lone.ts", "call", nullptr, "src/app.ts");
    rows +=
        "INSERT INTO edges VALUES('e1','a1','n',NULL,'src/third.ts','f','call',1,'treesitter+resolver');"
        "INSERT INTO edges VALUES('e2','b2','n',NULL,'src/app.ts','g','call',1,'name_match');"
        "INSERT INTO edges VALUES('e3','b2','n',NULL,'src/app.ts','g','call',1,'type_match');"
        "INSERT INTO edges VALUES('e4','a1','n',NULL,'src/app.ts','g','call',1,'name_match');"
        "INSERT INTO files VALUES('src/app.ts','h',0,1,'typescript',0,0,'s',0);"
        "INSERT INTO nodes VALUES('n','src/app.ts','f','f','function',0,0,1,1,0,NULL,0,0,0,0,'p');"
        "INSERT INTO dispatch_hints VALUES('d','m','n','src/app.ts',1,0,1,'p');";
    qor::test::sqlite_cli(dir / "s.sqlite", rows);
  }
  std::string dump(const char* sql) { return qor::test::sqlite_cli(dir / "s.sqlite", sql); }
  TempDir dir;
  StoreHandle store;
};

TEST_F(RowDelete, DependentReferencesOfAChangedFile) {
  // Reached both as a call of a dependent and through its target: listed once. Reached through its
  // target alone, with an id before every dependent's: listed first.
  qor::test::sqlite_cli(dir / "s.sqlite", ref("a6", "src/app.ts", "call", nullptr, "src/util.ts") +
                                              ref("0c", "src/lone.ts", "call", nullptr, "src/util.ts"));
  struct Case {
    const char* changed;
    std::vector<std::string> refs;
  };
  const Case cases[] = {
      {"src/util.ts", {"0c", "a1", "a2", "a6", "b1"}},
      {"src/other.ts", {"a1", "a3", "a6"}},
      {"src/app.ts", {"b2"}},
      {"src/nothing.ts", {}},
  };
  auto guard = store->lock();
  for (const auto& c : cases) {
    auto got = collect_dependent_refs(guard.conn(), dir.path(), c.changed);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.refs) << c.changed;
  }
}

TEST_F(RowDelete, AFilesRowsGoWithEveryEdgeOfItsReferences) {
  {
    auto guard = store->lock();
    ASSERT_TRUE(delete_file_rows(guard.conn(), "src/missing.ts"));
    ASSERT_TRUE(delete_file_rows(guard.conn(), "src/app.ts"));
  }
  EXPECT_EQ(dump("SELECT ref_id FROM refs ORDER BY ref_id;"), "b1\nb2\n");
  EXPECT_EQ(dump("SELECT edge_id FROM edges ORDER BY edge_id;"), "e2\ne3\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM file_dependencies; SELECT COUNT(*) FROM nodes; SELECT COUNT(*) FROM files;"
                 "SELECT COUNT(*) FROM dispatch_hints;"),
            "0\n0\n0\n0\n");
}

TEST_F(RowDelete, HeuristicEdgesOfTheNamedCallersOnly) {
  {
    auto guard = store->lock();
    ASSERT_TRUE(delete_heuristic_edges(guard.conn(), {}));
    ASSERT_TRUE(delete_heuristic_edges(guard.conn(), {"src/lone.ts"}));
  }
  EXPECT_EQ(dump("SELECT edge_id FROM edges ORDER BY edge_id;"), "e1\ne4\n");
}

// Once the deleter knows which files have dispatch hints it skips the delete for the others; hints
// it is told of afterwards, and those of a file deleted twice over, must still go.
TEST_F(RowDelete, HintsOfKnownAndLaterWrittenFilesGo) {
  auto guard = store->lock();
  auto deleter = RowDeleter::prepare(guard.conn());
  ASSERT_TRUE(deleter);
  ASSERT_TRUE(deleter->read_hinted_files());
  ASSERT_TRUE(guard.conn().exec_batch(
      "INSERT INTO dispatch_hints VALUES('w','m','n','src/util.ts',1,0,1,'p');"
      "INSERT INTO dispatch_hints VALUES('k','m','n','src/other.ts',1,0,1,'p');"));
  deleter->hints_written("src/util.ts");
  const auto hints = [&] {
    std::string out;
    auto st = guard.conn().prepare("SELECT id FROM dispatch_hints ORDER BY id");
    while (st && *st->step()) out += std::get<0>(*st->row<std::string>()) + " ";
    return out;
  };
  ASSERT_TRUE(deleter->side_rows("src/app.ts"));
  EXPECT_EQ(hints(), "k w ");
  ASSERT_TRUE(guard.conn().exec_batch("INSERT INTO dispatch_hints VALUES('d','m','n','src/app.ts',1,0,1,'p');"));
  deleter->hints_written("src/app.ts");
  ASSERT_TRUE(deleter->file_rows("src/app.ts"));
  ASSERT_TRUE(deleter->side_rows("src/util.ts"));
  // Written behind the deleter's back: the one case it does not see.
  EXPECT_EQ(hints(), "k ");
}

}  // namespace
}  // namespace qor::callgraph_store
