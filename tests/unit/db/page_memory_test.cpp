// SQLite's allocations once the page-line slots are installed: every move between a slot and the
// default allocator keeps the bytes, a freed slot goes to one owner only, and a store written and
// read through a large cache, across connections, reads back what was written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/page_memory.h"
#include "db/sqlite.h"
#include "storage_test_support.h"

namespace qor::db {
namespace {

using test::TempDir;

void fill(void* p, int n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* p, int n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (int i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// The slot size, once the slots are installed: what SQLite's page cache asks for a line of a
// 4 KiB page (the page and the cache's header for it), rounded up.
int page_line() {
  install_page_memory();
  return static_cast<int>(page_slot_size());
}

TEST(PageMemory, ALineOfA4KiBPageTakesASlot) {
  const int line = page_line();
  ASSERT_GT(line, 4096);
  for (const int n : {4097, line - 8, line}) {
    void* p = sqlite3_malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sqlite3_msize(p), static_cast<sqlite3_uint64>(line)) << n;
    sqlite3_free(p);
  }
  // Anything larger is the default allocator's.
  void* q = sqlite3_malloc(line + 1);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(sqlite3_msize(q), static_cast<sqlite3_uint64>(line));
  sqlite3_free(q);
}

TEST(PageMemory, ReallocKeepsTheBytesBetweenSlotsAndTheDefaultAllocator) {
  struct Case {
    int from, to;
  };
  const int line = page_line();
  ASSERT_GT(line, 4096);
  // A line and a little less lie in a slot; 100 and 100000 do not.
  const Case cases[] = {{line, line - 50}, {line, 100},        {100, line},
                        {line, 100000},    {100000, line - 50}, {100, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    void* p = sqlite3_malloc(c.from);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(c.from));
    fill(p, c.from, 3);
    void* q = sqlite3_realloc(p, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(sqlite3_msize(q), static_cast<sqlite3_uint64>(c.to));
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 3));
    sqlite3_free(q);
  }
}

TEST(PageMemory, FreedSlotsServeOneOwnerEach) {
  const int kLine = page_line();
  ASSERT_GT(kLine, 4096);
  std::vector<void*> held;
  for (int i = 0; i < 2000; ++i) {
    held.push_back(sqlite3_malloc(kLine));
    ASSERT_NE(held.back(), nullptr);
    fill(held.back(), kLine, static_cast<std::uint8_t>(i));
  }
  for (std::size_t i = 0; i < held.size(); i += 2) sqlite3_free(held[i]);
  for (std::size_t i = 0; i < held.size(); i += 2) {
    held[i] = sqlite3_malloc(kLine);
    ASSERT_NE(held[i], nullptr);
    fill(held[i], kLine, static_cast<std::uint8_t>(i + 101));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(holds(held[i], kLine, static_cast<std::uint8_t>(i % 2 ? i : i + 101))) << i;
  }
  for (void* p : held) sqlite3_free(p);
}

TEST(PageMemory, AStoreThroughALargeCacheReadsBackWhatWasWritten) {
  TempDir dir;
  constexpr int kRows = 3000;
  const auto row_text = [](int i) { return std::string(3000 + i % 500, static_cast<char>('a' + i % 26)); };
  {
    auto conn = Connection::open(dir / "big.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch("PRAGMA cache_size=-65536; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    ASSERT_TRUE(conn->exec_batch("BEGIN"));
    auto st = conn->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    for (int i = 0; i < kRows; ++i) {
      const std::string v = row_text(i);
      const Param params[] = {std::int64_t{i}, std::string_view(v)};
      ASSERT_TRUE(st->run(params));
    }
    ASSERT_TRUE(conn->exec_batch("COMMIT"));
  }
  // Twice: the second connection's cache is made of the slots the first one gave back.
  for (int round = 0; round < 2; ++round) {
    auto conn = Connection::open(dir / "big.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch("PRAGMA cache_size=-65536"));
    auto st = conn->prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(st);
    int seen = 0;
    while (st->step().value_or(false)) {
      const auto k = st->int64(0).value_or(std::nullopt).value_or(-1);
      ASSERT_EQ(k, seen);
      ASSERT_EQ(st->text(1).value_or(std::nullopt).value_or(""), row_text(seen));
      ++seen;
    }
    EXPECT_EQ(seen, kRows);
  }
}

}  // namespace
}  // namespace qor::db
