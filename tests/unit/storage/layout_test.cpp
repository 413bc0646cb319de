// The storage layout is shared with bridges of other versions and with the storage migration: a
// renamed directory would strand every cache and backup already on disk.
#include "storage/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <string>

namespace qor::storage {
namespace {

namespace fs = std::filesystem;
using config::Harness;

// Pins the paths that the layout functions build to literals, so that moving a directory fails
// here. The first test passes a fixed root to them. The second covers a path that takes no root
// and is steered by QOR_CACHE_DIR, so it changes the environment of the whole test process and
// puts it back before it ends.
TEST(StorageLayout, EveryStoreKeepsItsPlaceBelowTheRoot) {
  const fs::path root = "/s";
  const struct {
    const char* name;
    fs::path got;
    const char* want;
  } cases[] = {
      {"harness opencode", harness_dir(root, Harness::OpenCode), "/s/opencode"},
      {"harness pi", harness_dir(root, Harness::Pi), "/s/pi"},
      {"state database", state_db_path(root), "/s/qor.db"},
      {"trigram index", trigram_index_dir(root, "0123456789abcdef"), "/s/index/0123456789abcdef"},
      {"semantic index", semantic_index_dir(root, "0123456789abcdef"), "/s/semantic/0123456789abcdef"},
      {"embedding models", model_cache_dir(root), "/s/semantic/models"},
      {"symbol cache", symbol_cache_dir(root, "0123456789abcdef"), "/s/symbols/0123456789abcdef"},
      {"url cache", url_cache_dir(root), "/s/url_cache"},
      {"backups of a harness", backups_dir(root, std::string("pi")), "/s/pi/backups"},
      {"backups before harnesses", backups_dir(root, std::nullopt), "/s/backups"},
      {"call graph of a harness", callgraph_store_dir(root, Harness::OpenCode), "/s/opencode/callgraph"},
      {"call graph before configure", callgraph_store_dir(root, std::nullopt), "/s/callgraph"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, fs::path(c.want)) << c.name;
}

TEST(StorageLayout, CheckpointLockLivesUnderTheDefaultRoot) {
  const char* saved = std::getenv("QOR_CACHE_DIR");
  // The value is copied before setenv, which may invalidate the pointer getenv returned;
  // afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  ::setenv("QOR_CACHE_DIR", "/c", 1);
  // EXPECT rather than ASSERT: a mismatch must not return before the environment is restored
  // below.
  EXPECT_EQ(checkpoint_lock_path("0123456789abcdef"), fs::path("/c/qor/checkpoints/0123456789abcdef/checkpoint.lock"));
  if (saved) {
    ::setenv("QOR_CACHE_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("QOR_CACHE_DIR");
  }
}

}  // namespace
}  // namespace qor::storage
