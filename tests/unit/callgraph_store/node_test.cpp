/*
 * Checks how raw rows of the nodes and files tables become StoreNode values, and how language
 * names map to and from LangId. The fixture opens a ready store and then inserts rows by SQL,
 * which lets it plant negative, oversized and wrongly typed values. Tests read them back under the
 * store's lock, either one by id or as a list from a prepared statement.
 */
#include "callgraph_store/node.h"

#include <gtest/gtest.h>

#include "callgraph_store_test_support.h"

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;

TEST(CallgraphStoreNode, LanguageNamesRoundTripExactly) {
  EXPECT_EQ(lang_store_name(parser::LangId::TypeScript), "typescript");
  EXPECT_EQ(lang_store_name(parser::LangId::CSharp), "csharp");
  EXPECT_EQ(lang_store_name(parser::LangId::Cpp), "cpp");
  // Walking up to kLangCount takes in a language added later, provided the enum's values run from
  // 0 without gaps.
  for (std::size_t i = 0; i < parser::kLangCount; ++i) {
    const auto lang = static_cast<parser::LangId>(i);
    EXPECT_EQ(parse_lang_name(lang_store_name(lang)), lang);
  }
  // Matching is exact: other case, an alias, an empty string or a trailing space gives no
  // language.
  for (const char* other : {"TypeScript", "c++", "php_only", "", "rust "}) EXPECT_EQ(parse_lang_name(other), std::nullopt);
}

class StoredNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    store = test::open_ready(dir.path(), dir / "s.sqlite", true);
    ASSERT_TRUE(store);
    // The inserts name no columns, so a change to either table's layout must be carried over to
    // these rows.
    qor::test::sqlite_cli(dir / "s.sqlite",
                          "INSERT INTO files VALUES('a.rs','h',0,1,'rust',0,0,'s',0);"
                          "INSERT INTO files VALUES('b.xx','h',0,1,'klingon',0,0,'s',0);"
                          "INSERT INTO nodes VALUES('first','a.rs','f','m::f','function',0,4,2,5,0,'fn f()',1,0,0,7,'p');"
                          "INSERT INTO nodes VALUES('negative','a.rs','g','g','method',-3,0,-1,1,0,NULL,0,0,0,0,'p');"
                          "INSERT INTO nodes VALUES('huge','a.rs','h','h','variable',4294967294,0,9000000000,1,0,NULL,0,0,0,0,'p');"
                          "INSERT INTO nodes VALUES('foreign','b.xx','k','k','class',3,0,3,1,0,NULL,0,0,1,0,'p');"
                          "INSERT INTO nodes VALUES('orphan','c.ts','o','o','function',3,0,3,1,0,NULL,0,0,0,0,'p');"
                          "INSERT INTO nodes VALUES('badline','a.rs','b','b','function','x',0,3,1,0,NULL,0,0,0,0,'p');");
  }
  // A failed read also returns nullopt, but it records a test failure first, so an error cannot
  // pass for a node that is absent.
  std::optional<StoreNode> get(std::string_view id) {
    auto guard = store->lock();
    auto node = node_by_id(guard.conn(), id);
    EXPECT_TRUE(node) << id << ": " << (node ? "" : node.error().message());
    return node ? *node : std::nullopt;
  }
  TempDir dir;
  StoreHandle store;
};

// Negative lines count as 0 before 1 is added, so -3 reads as 1, while 4294967294 becomes
// 4294967295. Any nonzero flag is true, as the 7 in "first" shows, and the unknown language
// "klingon" falls back to TypeScript.
TEST_F(StoredNodes, RowsConvertLinesFlagsAndLanguage) {
  struct Case {
    const char* id;
    StoreNode node;
  };
  const Case cases[] = {
      {"first", {"first", "a.rs", "m::f", "f", "function", 1, 3, "fn f()", true, true, parser::LangId::Rust}},
      {"negative", {"negative", "a.rs", "g", "g", "method", 1, 1, std::nullopt, false, false, parser::LangId::Rust}},
      // 9000000000 keeps its low 32 bits, 410065408, like every line the store reads.
      {"huge", {"huge", "a.rs", "h", "h", "variable", 4294967295u, 410065409u, std::nullopt, false, false,
                parser::LangId::Rust}},
      {"foreign", {"foreign", "b.xx", "k", "k", "class", 4, 4, std::nullopt, false, false, parser::LangId::TypeScript}},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.id), c.node) << c.id;
}

TEST_F(StoredNodes, UnknownIdAndNodeWithoutFileRowAreNone) {
  EXPECT_EQ(get("nope"), std::nullopt);
  // The node row exists, but c.ts has no row in files; unlike an unknown language, that makes the
  // node unreadable as a whole.
  EXPECT_EQ(get("orphan"), std::nullopt);
}

TEST_F(StoredNodes, ValueOfTheWrongTypeIsAnError) {
  auto guard = store->lock();
  auto node = node_by_id(guard.conn(), "badline");
  ASSERT_FALSE(node);
  // rfind from position 0 is a prefix test, so text after the index may vary. Index 5 counts from
  // zero and is the start line, which holds the text 'x'.
  EXPECT_EQ(node.error().message().rfind("sqlite error: Invalid column type Text at index: 5", 0), 0u)
      << node.error().message();
}

TEST_F(StoredNodes, CollectReadsEveryRowInOrder) {
  auto guard = store->lock();
  // The join supplies the language from files. The row "badline" is excluded because its start
  // line cannot be converted.
  auto st = guard->prepare(std::string("SELECT ") + std::string(kStoreNodeColumns) +
                           " FROM nodes n JOIN files f ON f.path = n.file_path WHERE n.file_path = ?1 AND n.id != "
                           "'badline' ORDER BY n.id");
  ASSERT_TRUE(st);
  const db::Param params[] = {std::string_view("a.rs")};
  auto nodes = collect_store_nodes(*st, params);
  ASSERT_TRUE(nodes) << nodes.error().message();
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "huge", "negative"}));
}

}  // namespace
}  // namespace qor::callgraph_store
