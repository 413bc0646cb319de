// Shared set-up of the call-graph store tests: stores made ready the way a full build leaves them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "callgraph_store/schema.h"
#include "callgraph_store/store.h"
#include "storage_test_support.h"

namespace qor::callgraph_store::test {

inline constexpr std::string_view kKey = "0123456789abcdef";

// Opens (creating) a store file and sets its ready flag, as a finished build does.
inline StoreHandle open_ready(const std::filesystem::path& root, const std::filesystem::path& path, bool live,
                              std::optional<std::string> identity = std::nullopt) {
  auto store = open(root, kKey, path, std::move(identity), live);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  if (!store) return nullptr;
  auto guard = (*store)->lock();
  auto ready = write_ready_flag(guard.conn());
  EXPECT_TRUE(ready) << (ready ? "" : ready.error().message());
  return *store;
}

// The same, closed again: a file on disk that the probes see as a ready store.
inline void make_ready_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  (void)open_ready(root, path, false);
}

}  // namespace qor::callgraph_store::test
