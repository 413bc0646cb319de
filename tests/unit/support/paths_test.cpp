// The one "is under root" test and the rest of a path below its root.
#include <gtest/gtest.h>

#include "support/paths.h"

namespace qor::paths {
namespace {

// Runs one table of path and root pairs through is_under and relative_below, which must agree on
// whether the path lies under the root. Whole components are compared, so /w/project/a is not
// under /w/p. A path equal to its root counts as under it, with an empty rest.
struct UnderCase {
  const char* name;
  const char* path;
  const char* root;
  std::optional<std::string> rest;  // none: not under
};

class Under : public ::testing::TestWithParam<UnderCase> {};

TEST_P(Under, ComponentWise) {
  const auto& c = GetParam();
  EXPECT_EQ(is_under(c.path, c.root), c.rest.has_value());
  auto rest = relative_below(c.path, c.root);
  // Stops the test on disagreement, so the dereference of the expected rest below always has a
  // value.
  ASSERT_EQ(rest.has_value(), c.rest.has_value());
  if (rest) {
    EXPECT_EQ(rest->string(), *c.rest);
  }
}

const UnderCase kCases[] = {
    {"itself", "/w/p", "/w/p", ""},
    {"below", "/w/p/src/a.ts", "/w/p", "src/a.ts"},
    {"sibling_with_same_prefix", "/w/project/a", "/w/p", std::nullopt},
    {"above", "/w", "/w/p", std::nullopt},
    {"root_with_trailing_slash", "/w/p/a", "/w/p/", "a"},
    {"path_with_trailing_slash", "/w/p/", "/w/p", ""},
    {"trailing_slash_is_no_component", "/w/", "/w/p", std::nullopt},
    {"filesystem_root", "/a/b", "/", "a/b"},
    {"relative", "src/a", "src", "a"},
    {"relative_against_absolute", "w/p", "/w/p", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Paths, Under, ::testing::ValuesIn(kCases), [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace qor::paths
