// The store connection's page cache raised for a run and put back, or raised for good.
#include "callgraph_store/page_cache.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qor::callgraph_store
