// The data-parallel pool's grouping by owner: every item runs once, an owner's items run one after
// another in index order on one thread, and a thread keeps its number.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/data_parallel.h"

namespace qor::data_parallel {
namespace {

TEST(DataParallel, ThreadOrdinalIsTheThreadsOwnAndStable) {
  const std::uint32_t mine = thread_ordinal();
  EXPECT_EQ(thread_ordinal(), mine);
  std::uint32_t other = mine;
  std::thread([&] { other = thread_ordinal(); }).join();
  EXPECT_NE(other, mine);
}

TEST(DataParallel, EachOwnersItemsRunInOrderOnOneThread) {
  struct Case {
    const char* label;
    std::vector<std::uint32_t> owners;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one_owner", std::vector<std::uint32_t>(50, 3)},
      {"interleaved", [] {
         std::vector<std::uint32_t> owners;
         for (std::uint32_t i = 0; i < 2000; ++i) owners.push_back((i * 7) % 13);
         return owners;
       }()},
      {"sparse_owner_numbers", {40, 0, 40, 2, 0, 40}},
  };
  for (const Case& c : cases) {
    std::mutex lock;
    std::vector<int> runs(c.owners.size(), 0);
    std::map<std::uint32_t, std::vector<std::size_t>> order;   // owner -> items as they ran
    std::map<std::uint32_t, std::set<std::thread::id>> threads;  // owner -> threads that ran them
    for_each_by_owner(c.owners, [&](std::size_t i) {
      std::lock_guard hold(lock);
      ++runs[i];
      order[c.owners[i]].push_back(i);
      threads[c.owners[i]].insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, std::vector<int>(c.owners.size(), 1)) << c.label;
    for (const auto& [owner, items] : order) {
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < c.owners.size(); ++i) {
        if (c.owners[i] == owner) expected.push_back(i);
      }
      EXPECT_EQ(items, expected) << c.label << " owner " << owner;
      EXPECT_EQ(threads[owner].size(), 1u) << c.label << " owner " << owner;
    }
  }
}

}  // namespace
}  // namespace qor::data_parallel
