/*
 * Runs a table of absolute paths through has_excluded_component, which must report a path as soon
 * as one whole component is an excluded name. "targets" and ".github" therefore pass, though they
 * begin with "target" and ".git".
 */
#include "ignore/excluded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

namespace qor::ignore {
namespace {


TEST(PathHelpers, ExcludedComponents) {
  const std::pair<const char*, bool> cases[] = {
      {"/w/p/.git/info/exclude", true}, {"/w/p/node_modules/a.js", true}, {"/w/p/target/x", true},
      {"/w/p/.gsd/x", true},           {"/w/p/.vesquin/x", true},        {"/w/p/.opencode/x", true},
      {"/w/p/.github/x", false},       {"/w/p/targets/x", false},        {"/w/p/src/a.rs", false},
  };
  for (auto [p, excluded] : cases) EXPECT_EQ(has_excluded_component(p), excluded) << p;
}

}  // namespace
}  // namespace qor::ignore
