/*
 * Checks the scan's answers as exact values, without running a line in bash. A table case builds
 * its box on disk, has the placeholders in line and expectation replaced by that box's paths, and
 * compares the requests as texts, so a changed order fails like a changed request. The remaining
 * tests cover relative start directories, input nested or repeated thousands of times, and the
 * path resolution that follows links.
 */
#include "bash_permissions/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bash_permissions/path_rules.h"
#include "bash_permissions/scan_box.h"
#include "bash_permissions/scan_cases.h"

namespace qor::bash_permissions::scan_cases {
namespace {

// Variables the case does not give stay unset in the scan's environment; they are not read from
// the test process.
std::vector<std::string> scan_in(const Box& box, const Case& c) {
  scan::TaskEnv env;
  if (c.home) env.home = box.fill(*c.home);
  if (c.cdpath) env.cdpath = box.fill(*c.cdpath);
  std::vector<std::string> asks;
  for (const scan::PermissionRequest& r :
       scan::scan_command(box.fill(c.line), box.path("p").string(), box.fill(c.workdir), env)) {
    asks.push_back(ask_text(r));
  }
  return asks;
}

class ScanTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScanTable, AsksInOrder) {
  const Case& c = GetParam();
  Box box;
  box.make(c.setup);
  std::vector<std::string> expected;
  for (const std::string& ask : c.asks) expected.push_back(box.fill(ask));
  EXPECT_EQ(scan_in(box, c), expected) << box.fill(c.line);
}

INSTANTIATE_TEST_SUITE_P(BashPermissions, ScanTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return test_name(info.param.name); });

TEST(BashPermissionsScan, RelativeStartDirectoryAndRootAreResolved) {
  Box box;
  const std::filesystem::path before = std::filesystem::current_path();
  // The relative root and start directory are meant against the process's current directory, so
  // the test has to move there.
  std::filesystem::current_path(box.path("p"));
  const auto asks = scan::scan_command("cd .. && rm -f x", ".", "./", {});
  // Goes back before the first assertion, because a failing ASSERT leaves the function at once and
  // later tests would start in the box's directory.
  std::filesystem::current_path(before);
  ASSERT_EQ(asks.size(), 2u);
  // From {B}/p, "cd .." leads to {B}, so the directory request names the box itself and comes
  // before the one for rm.
  EXPECT_EQ(ask_text(asks[0]), "dir:" + box.fill("{B}"));
}

TEST(BashPermissionsScan, DeepNestingAsksForTheDefault) {
  std::string line;
  for (int i = 0; i < 5000; ++i) line += "$(";
  line += "ls";
  for (int i = 0; i < 5000; ++i) line += ")";
  const auto asks = scan::scan_command("echo " + line, "/p", "/p", {});
  // Five thousand levels give a single default request in place of one for each substitution.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0], scan::default_permission_request());

  // Loops that move, nested in loops: each level scans its body again.
  std::string loops;
  for (int i = 0; i < 30; ++i) loops += "while true; do cd ..; ";
  loops += "rm -f x";
  for (int i = 0; i < 30; ++i) loops += "; done";
  // Each outer round starts the inner loops from new directories; thirty levels up is the root
  // from anywhere in the box, whatever the rounds.
  Box box;
  std::vector<std::string> texts;
  for (const auto& r : scan::scan_command(loops, box.path("p").string(), box.path("p").string(), {})) {
    texts.push_back(ask_text(r));
  }
  // The repeated loop command and the directory appear once each, not once per level or round.
  EXPECT_EQ(texts, (std::vector<std::string>{"bash:true|true *", "dir:/", "bash:rm -f x|rm *"}));
}

TEST(BashPermissionsScan, LongWordsStayLinear) {
  // Thousands of missing components and braces without a close: answered, not stuck.
  std::string deep = "rm -f ";
  for (int i = 0; i < 20000; ++i) deep += "a/";
  std::string braces = "rm -f ";
  for (int i = 0; i < 20000; ++i) braces += "{a,";
  // The count alone is checked; a scan whose time grew steeply with the length would show as a
  // test that hangs.
  EXPECT_EQ(scan::scan_command(deep, "/p", "/p", {}).size(), 1u);
  EXPECT_EQ(scan::scan_command(braces, "/p", "/p", {}).size(), 1u);
}

struct NormalizeCase {
  const char* name;
  std::string path;
  std::string expected;
  // Built in the box before the call: "d:" makes a directory and "l:name>target" a link. Rows
  // without it work on missing paths.
  std::vector<std::string> setup = {};
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, ResolvesWhatExists) {
  Box box;
  box.make(GetParam().setup);
  EXPECT_EQ(scan::normalize_path_text(box.fill(GetParam().path)), box.fill(GetParam().expected));
}

// The link rows are where resolving differs from cleaning text: {P}/link/.. would shorten to {P},
// but link points to {H}, whose parent is {B}.
const NormalizeCase kNormalize[] = {
    {"existing", "{P}/./a/../a", "{P}/a", {"d:p/a"}},
    {"missing cleaned lexically", "{P}/m/n/../o", "{P}/m/o"},
    {"above the root stays at the root", "/qor-none-a/b/../../..", "/"},
    {"link in the existing prefix", "{P}/link/new/x", "{H}/new/x", {"l:p/link>{H}"}},
    {"relative link target", "{P}/rel/y", "{O}/y", {"l:p/rel>../out"}},
    {"dangling link followed", "{P}/dl", "{O}/gone", {"l:p/dl>{O}/gone"}},
    {"back out of a missing name into a link", "{P}/m/../link/x", "{H}/x", {"l:p/link>{H}"}},
    {"dot-dot after a link is the target's parent", "{P}/link/..", "{B}", {"l:p/link>{H}"}},
    {"link loop stops", "{P}/loop/x", "{P}/loop/x", {"l:p/loop>{P}/loop"}},
};

INSTANTIATE_TEST_SUITE_P(BashPermissions, Normalize, ::testing::ValuesIn(kNormalize),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace qor::bash_permissions::scan_cases
