// The warm-up mode's environment handling: which variable decides the storage root, the refusal
// of a relative root, and the model-cache default that must never override a user's setting.

#include "cli/warmup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace qor::cli::warmup {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sets the variables a case names (nullopt: unset) and puts every one back afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"QOR_STORAGE_DIR", "HOME", "USERPROFILE", "TMPDIR", "FASTEMBED_CACHE_DIR"};

  EnvFixture() {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
  }
  ~EnvFixture() override { apply(saved_); }

  static void apply(const Env& env) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  Env saved_;
};

struct RootCase {
  const char* name;
  Env env;
  std::string root;   // when accepted
  std::string error;  // when refused
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class StorageRoot : public EnvFixture, public ::testing::WithParamInterface<RootCase> {};

TEST_P(StorageRoot, Resolves) {
  const auto& c = GetParam();
  apply(c.env);
  auto r = resolve_storage_root();
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.root);
  } else {
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

const std::string kNotAbsolute = "QOR_STORAGE_DIR must be absolute when set: ";

INSTANTIATE_TEST_SUITE_P(
    Envs, StorageRoot,
    ::testing::Values(
        RootCase{"storage_dir_wins", {{"QOR_STORAGE_DIR", "/srv/q"}, {"HOME", "/home/u"}}, "/srv/q", ""},
        RootCase{"storage_dir_unchanged", {{"QOR_STORAGE_DIR", "/srv/../q//x/"}}, "/srv/../q//x/", ""},
        RootCase{"home", {{"HOME", "/home/u"}, {"USERPROFILE", "/users/u"}, {"TMPDIR", "/t"}}, "/home/u/.cache/qor", ""},
        RootCase{"home_with_trailing_slash", {{"HOME", "/home/u/"}}, "/home/u/.cache/qor", ""},
        RootCase{"userprofile_when_no_home", {{"USERPROFILE", "/users/u"}, {"TMPDIR", "/t"}}, "/users/u/.cache/qor", ""},
        RootCase{"tmpdir_when_no_home", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/.cache/qor", ""},
        RootCase{"slash_tmp_last", {}, "/tmp/.cache/qor", ""},
        RootCase{"relative_storage_dir", {{"QOR_STORAGE_DIR", "rel/dir"}, {"HOME", "/home/u"}}, "", kNotAbsolute + "rel/dir"},
        RootCase{"empty_storage_dir_is_set", {{"QOR_STORAGE_DIR", ""}, {"HOME", "/home/u"}}, "", kNotAbsolute},
        RootCase{"relative_home_same_text", {{"HOME", "relhome"}}, "", kNotAbsolute + "relhome/.cache/qor"},
        RootCase{"relative_tmpdir_same_text", {{"TMPDIR", "tmp"}}, "", kNotAbsolute + "tmp/.cache/qor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvFixture, ModelCacheDefaultsUnderTheStorageRoot) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "/home/u/.cache/qor/semantic/models"},
      {"/models", "/models"},
      {"", ""},  // set, even if empty: left alone
  };
  for (const auto& c : cases) {
    apply({{"FASTEMBED_CACHE_DIR", c.before}});
    default_model_cache_dir("/home/u/.cache/qor");
    EXPECT_EQ(get("FASTEMBED_CACHE_DIR"), c.after);
  }
}

}  // namespace
}  // namespace qor::cli::warmup
