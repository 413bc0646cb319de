/*
 * Checks which directory default_cache_root picks for given settings of four environment variables
 * and an optional explicit path. The test saves the variables, sets them anew for each row, and
 * restores them at the end, because the environment is shared by the whole process.
 */
#include "storage/cache_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace qor::storage {
namespace {

// The order matches the columns of RootCase::env, which is read with the same index.
constexpr std::array<const char*, 4> kVars = {"QOR_CACHE_DIR", "HOME", "USERPROFILE", "TMPDIR"};

struct RootCase {
  const char* name;
  std::array<const char*, 4> env;  // per kVars; null: unset
  std::optional<std::string> explicit_dir;
  std::string root;
};

TEST(DefaultCacheRoot, FirstApplicableRuleWins) {
  const RootCase cases[] = {
      {"explicit_dir_unchanged", {"/c", "/h", nullptr, nullptr}, "/s/../t/", "/s/../t/"},
      {"cache_dir_variable", {"/c", "/h", nullptr, nullptr}, std::nullopt, "/c/qor"},
      {"empty_cache_dir_variable_counts", {"", "/h", nullptr, nullptr}, std::nullopt, "qor"},
      {"home", {nullptr, "/h", "/u", "/t"}, std::nullopt, "/h/.cache/qor"},
      {"userprofile", {nullptr, nullptr, "/u", "/t"}, std::nullopt, "/u/.cache/qor"},
      {"tmpdir", {nullptr, nullptr, nullptr, "/t"}, std::nullopt, "/t/.cache/qor"},
      {"tmp", {nullptr, nullptr, nullptr, nullptr}, std::nullopt, "/tmp/.cache/qor"},
  };
  std::array<std::optional<std::string>, 4> saved;
  for (std::size_t i = 0; i < kVars.size(); ++i) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // calls below.
    if (const char* v = std::getenv(kVars[i])) saved[i] = v;
  }
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < kVars.size(); ++i) {
      if (c.env[i]) ::setenv(kVars[i], c.env[i], 1);
      else ::unsetenv(kVars[i]);
    }
    std::optional<std::filesystem::path> dir;
    if (c.explicit_dir) dir = *c.explicit_dir;
    EXPECT_EQ(default_cache_root(dir).string(), c.root) << c.name;
  }
  for (std::size_t i = 0; i < kVars.size(); ++i) {
    // A variable that was unset must not come back as empty, since an empty QOR_CACHE_DIR counts
    // as set.
    if (saved[i]) ::setenv(kVars[i], saved[i]->c_str(), 1);
    else ::unsetenv(kVars[i]);
  }
}

}  // namespace
}  // namespace qor::storage
