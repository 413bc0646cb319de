// A library opened on first use: once however many threads ask, with its set-up run once, and a
// missing library or symbol as a null address with the loader's reason.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/shared_library.h"

namespace qor {
namespace {

TEST(SharedLibrary, OpensOnceForConcurrentFirstUses) {
  std::atomic<int> opened{0};
  SharedLibrary libm("libm.so.6", [&](void* handle) {
    EXPECT_NE(handle, nullptr);
    opened.fetch_add(1);
  });
  EXPECT_EQ(opened.load(), 0);  // nothing happens before the first use
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto* cos_fn = libm.function<double(double)>("cos");
      if (cos_fn && cos_fn(0.0) == 1.0) found.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(libm.error(), "");
  EXPECT_EQ(libm.symbol("qor_no_such_symbol"), nullptr);
}

TEST(SharedLibrary, MissingLibraryGivesNullAndItsReason) {
  bool opened = false;
  SharedLibrary missing("libqor-missing.so.7", [&](void*) { opened = true; });
  EXPECT_EQ(missing.symbol("anything"), nullptr);
  EXPECT_FALSE(opened);
  EXPECT_NE(missing.error().find("cannot load libqor-missing.so.7: "), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qor
