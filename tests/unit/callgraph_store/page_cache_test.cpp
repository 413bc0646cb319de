// The store connection's page cache raised for a run and put back, or raised for good.
#include "callgraph_store/page_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace qor::callgraph_store {
namespace {

db::Connection memory_db() {
  auto conn = db::Connection::open(":memory:");
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

std::int64_t raw_size(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA cache_size");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->int64(0).value_or(std::nullopt).value_or(0);
}

TEST(PageCache, RaisingKeepsALargerSettingAndReadsBothForms) {
  struct Case {
    std::string setting;       // what the connection had
    std::int64_t raise_to;     // KiB asked for
    std::int64_t expected_kib;
  };
  const Case cases[] = {
      {"PRAGMA cache_size=-2000", 64 * 1024, 64 * 1024},
      {"PRAGMA cache_size=-131072", 64 * 1024, 131072},
      {"PRAGMA page_size=4096; PRAGMA cache_size=100", 1024, 1024},      // 400 KiB in pages
      {"PRAGMA page_size=4096; PRAGMA cache_size=100000", 1024, 400000},  // already larger, in pages
  };
  for (const Case& c : cases) {
    db::Connection conn = memory_db();
    ASSERT_TRUE(conn.exec_batch(c.setting));
    ASSERT_TRUE(raise_page_cache(conn, c.raise_to));
    EXPECT_EQ(page_cache_kib(conn), c.expected_kib) << c.setting;
  }
}

TEST(PageCache, ARunPutsTheConnectionsOwnSettingBack) {
  db::Connection conn = memory_db();
  ASSERT_TRUE(conn.exec_batch("PRAGMA cache_size=300"));
  {
    PageCacheRun run(conn, 64 * 1024);
    EXPECT_EQ(page_cache_kib(conn), 64 * 1024);
    ASSERT_TRUE(run.resize(8 * 1024));
    EXPECT_EQ(page_cache_kib(conn), 8 * 1024);
  }
  EXPECT_EQ(raw_size(conn), 300);
  {
    // Large enough already: left alone, and a resize is still undone.
    ASSERT_TRUE(conn.exec_batch("PRAGMA cache_size=-200000"));
    PageCacheRun run(conn, 64 * 1024);
    EXPECT_EQ(raw_size(conn), -200000);
    ASSERT_TRUE(run.resize(1024));
  }
  EXPECT_EQ(raw_size(conn), -200000);
}

std::int64_t pragma_value(db::Connection& conn, std::string_view pragma) {
  auto st = conn.prepare(pragma);
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->int64(0).value_or(std::nullopt).value_or(0);
}

// Shrinking the cache for index builds must not write the transaction's dirty pages to the file
// early; a plain resize does (the contrast shows the check can fail).
TEST(PageCache, ShrinkingForSortingKeepsDirtyPagesInMemory) {
  for (const bool for_sorting : {true, false}) {
    qor::test::TempDir dir;
    const std::filesystem::path file = dir / "store.sqlite";
    auto opened = db::Connection::open(file);
    ASSERT_TRUE(opened);
    db::Connection& conn = *opened;
    ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=MEMORY; CREATE TABLE t(k TEXT)"));
    const auto committed_size = std::filesystem::file_size(file);
    const std::int64_t cache_setting = pragma_value(conn, "PRAGMA cache_size");
    const std::int64_t spill_pages = pragma_value(conn, "PRAGMA cache_spill");
    {
      PageCacheRun run(conn, 8 * 1024);
      ASSERT_TRUE(conn.exec_batch("BEGIN"));
      // About a megabyte of rows and as much again of index: dirty pages well within the run's cache,
      // and four times what the shrunk one holds.
      ASSERT_TRUE(conn.exec_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                  "INSERT INTO t SELECT printf('%.200d', i * 7919 % 3001) FROM n"));
      ASSERT_TRUE(for_sorting ? run.resize_for_sorting(256) : run.resize(256));
      EXPECT_EQ(page_cache_kib(conn), 256);
      ASSERT_TRUE(conn.exec_batch("CREATE INDEX t_k ON t(k)"));
      if (for_sorting) {
        EXPECT_EQ(std::filesystem::file_size(file), committed_size) << "dirty pages spilled before the commit";
      } else {
        EXPECT_GT(std::filesystem::file_size(file), committed_size);
      }
      ASSERT_TRUE(conn.exec_batch("COMMIT"));
    }
    // The connection's own size and SQLite's spilling at that size are back.
    EXPECT_EQ(pragma_value(conn, "PRAGMA cache_size"), cache_setting);
    EXPECT_EQ(pragma_value(conn, "PRAGMA cache_spill"), spill_pages) << for_sorting;
    EXPECT_EQ(pragma_value(conn, "SELECT count(*) FROM t INDEXED BY t_k WHERE k > ''"), 3000);
  }
}

}  // namespace
}  // namespace qor::callgraph_store
