/*
 * Checks the texts that callgraph store errors show and the life of the file behind the build
 * lock. One test builds errors of several kinds and compares message() with a literal, so a
 * wrapped error must show its own text behind a prefix. The lock timeout among them is a real one,
 * provoked by asking for the same lock twice. The other test ties the lock file to the scope of
 * the lock object.
 */
#include "callgraph_store/error.h"

#include <gtest/gtest.h>

#include <chrono>

#include "callgraph_store/store.h"
#include "storage_test_support.h"

namespace qor::callgraph_store {
namespace {

using namespace std::chrono_literals;

CallgraphStoreError build_lock_timeout(const std::filesystem::path& dir) {
  auto held = acquire_build_lock(dir, "0123456789abcdef");
  EXPECT_TRUE(held);
  // held must still be alive here: with the same directory and key, this request then waits out
  // its 200ms and fails.
  auto second = acquire_build_lock(dir, "0123456789abcdef", 200ms);
  EXPECT_FALSE(second);
  // If the second lock is granted, an error of another kind goes back, so the caller's text
  // comparison fails too.
  return second ? CallgraphStoreError(CallgraphStoreError::Unavailable{"lock taken twice"}) : second.error();
}

TEST(CallgraphStoreError, EveryKindShowsItsOwnText) {
  test::TempDir dir;
  struct Case {
    CallgraphStoreError error;
    std::string text;
  };
  const Case cases[] = {
      {std::make_error_code(std::errc::permission_denied), "I/O error: Permission denied"},
      {db::SqliteError{SQLITE_ERROR, "no such table: meta"}, "sqlite error: no such table: meta"},
      {CallgraphStoreError::Json{"unexpected end of input"}, "json error: unexpected end of input"},
      {error::QorError(error::ParseError{"parse failed for a.ts"}),
       "callgraph extraction error: parse error: parse failed for a.ts"},
      {build_lock_timeout(dir.path()), "callgraph build lock error: timed out acquiring filesystem lock"},
      {CallgraphStoreError::MissingCallerData{"src/x.ts"}, "missing extracted caller data for src/x.ts"},
      {CallgraphStoreError::Unavailable{std::string(kNotReadyReason)},
       "callgraph store unavailable: database is missing, stale, or mid-build"},
      {CallgraphStoreError::StaleFiles{{"a.ts", "b.ts"}}, "callgraph store has stale files: a.ts, b.ts"},
      {CallgraphStoreError::StaleFiles{{}}, "callgraph store has stale files: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(CallgraphStoreError, BuildLockIsTheProjectsLockFileAndFreeAgainAfterRelease) {
  test::TempDir dir;
  {
    auto lock = acquire_build_lock(dir.path(), "0123456789abcdef");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), dir / "0123456789abcdef.build.lock");
    EXPECT_TRUE(std::filesystem::exists(dir / "0123456789abcdef.build.lock"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "0123456789abcdef.build.lock"));
  // A lock still held after the scope above would make this request time out.
  EXPECT_TRUE(acquire_build_lock(dir.path(), "0123456789abcdef", 200ms));
}

}  // namespace
}  // namespace qor::callgraph_store
