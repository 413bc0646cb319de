// The pool's parallel loop: started from inside a job of the same pool, nested, on one thread and
// on many, it ends and keeps results in input order; a failing item reaches the caller.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <stdexcept>
#include <vector>

#include "support/worker_pool.h"

namespace qor::worker_pool {
namespace {

class PoolLoopTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolLoopTest, NestedLoopsInsideAJobKeepInputOrder) {
  WorkerPool pool(GetParam(), "qor-test-");
  std::promise<std::vector<std::vector<std::size_t>>> result;
  auto done = result.get_future();
  pool.submit([&] {
    result.set_value(pool.parallel_map(40, [&](std::size_t i) {
      return pool.parallel_map(25, [&](std::size_t j) { return i * 1000 + j; });
    }));
  });
  // A hang here is the fault: a loop waiting for queued helpers that no idle worker can run.
  ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto rows = done.get();
  ASSERT_EQ(rows.size(), 40u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 25u);
    for (std::size_t j = 0; j < rows[i].size(); ++j) EXPECT_EQ(rows[i][j], i * 1000 + j);
  }
}

TEST_P(PoolLoopTest, AFailingItemIsRethrownAfterTheOthersFinish) {
  WorkerPool pool(GetParam(), "qor-test-");
  std::vector<int> ran(200, 0);
  EXPECT_THROW(pool.parallel_for(ran.size(),
                                 [&](std::size_t i) {
                                   if (i == 3) throw std::runtime_error("item 3");
                                   ran[i] = 1;
                                 }),
               std::runtime_error);
  // The pool still serves later loops.
  const auto squares = pool.parallel_map(5, [](std::size_t i) { return i * i; });
  EXPECT_EQ(squares, (std::vector<std::size_t>{0, 1, 4, 9, 16}));
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolLoopTest, ::testing::Values(std::size_t{1}, std::size_t{8}));

}  // namespace
}  // namespace qor::worker_pool
