// The run memos: a value handed out is the one stored, for as long as the memo holds it; a key
// built in a buffer that the computation reuses is filed as it was asked; the once-memo computes
// each key once however many threads ask, also when a computation asks the memo for another key.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "callgraph/resolution_cache.h"

namespace qor::callgraph {
namespace {

TEST(ConcurrentMemo, KeyFromAReusedBufferIsFiledAsAsked) {
  ConcurrentMemo<std::string> memo;
  std::string buffer = "outer-key-long-enough-to-live-on-the-heap";
  const std::string& outer = memo.get_ref(buffer, [&] {
    // The computation reuses the caller's buffer for a look-up of its own.
    buffer = "inner-key-long-enough-to-live-on-the-heap";
    return memo.get(buffer, [] { return std::string("inner"); }) + "+outer";
  });
  EXPECT_EQ(outer, "inner+outer");
  int computed = 0;
  EXPECT_EQ(&memo.get_ref("outer-key-long-enough-to-live-on-the-heap", [&] { ++computed; return std::string(); }),
            &outer);
  EXPECT_EQ(memo.get("inner-key-long-enough-to-live-on-the-heap", [&] { ++computed; return std::string(); }), "inner");
  EXPECT_EQ(computed, 0);
  memo.clear_on_pool();
  EXPECT_EQ(memo.get("inner-key-long-enough-to-live-on-the-heap", [] { return std::string("again"); }), "again");
}

TEST(ConcurrentOnceMemo, EachKeyComputedOnceAcrossThreadsAndNestedAsks) {
  ConcurrentOnceMemo<int> memo;
  std::atomic<int> computed{0};
  std::vector<const int*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      seen[t] = &memo.get_ref("parent", [&] {
        ++computed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others arrive meanwhile
        // A computation that asks for another key of the same memo.
        return memo.get("child", [&] { ++computed; return 1; }) + 1;
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(computed.load(), 2);
  for (const int* value : seen) {
    ASSERT_EQ(value, seen[0]);
    EXPECT_EQ(*value, 2);
  }
  for (std::size_t shard = 0; shard < ConcurrentOnceMemo<int>::kShards; ++shard) memo.clear_shard(shard);
  EXPECT_EQ(memo.get("parent", [] { return 7; }), 7);
}

}  // namespace
}  // namespace qor::callgraph
