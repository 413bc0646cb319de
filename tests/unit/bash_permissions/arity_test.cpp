/*
 * Pins down the table that says how many leading words of a command make up its prefix, then the
 * prefixes command_prefix derives from word lists, and last the requests that add_command_request
 * stores in a ScanState for such lists.
 */
#include "bash_permissions/arity.h"

#include <gtest/gtest.h>

#include <map>

namespace qor::bash_permissions::arity {
namespace {

TEST(BashPermissionsArity, TableHoldsEachKeyOnceByArity) {
  std::map<int, int> per_arity;
  std::string_view previous;
  for (const ArityEntry& e : arity_table()) {
    // Starting from an empty string, this strict comparison proves ascending order, and so that no
    // key is empty or repeated.
    EXPECT_LT(previous, e.key);
    EXPECT_GE(e.key.size(), 2u);
    EXPECT_LE(e.key.size(), 19u);
    previous = e.key;
    ++per_arity[e.arity];
  }
  EXPECT_EQ(arity_table().size(), 136u);
  EXPECT_EQ(per_arity, (std::map<int, int>{{1, 25}, {2, 64}, {3, 47}}));
  EXPECT_EQ(arity_of("docker compose"), 3);
  // Lookup is exact: letter case and a trailing space both count.
  EXPECT_EQ(arity_of("Git"), std::nullopt);
  EXPECT_EQ(arity_of("git "), std::nullopt);
}

struct PrefixCase {
  std::vector<std::string> words;
  std::string prefix;
};

class Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, LongestKeyDecides) { EXPECT_EQ(command_prefix(GetParam().words), GetParam().prefix); }

// Arity is an upper limit: "docker compose" has arity 3, yet with two words given both are
// returned. A first word without an entry, such as Git, stands alone.
const PrefixCase kPrefixes[] = {
    {{"git", "status", "--short"}, "git status"},
    {{"git"}, "git"},
    {{"docker", "container", "ls", "-a"}, "docker container ls"},
    {{"docker", "ps", "-a"}, "docker ps"},
    {{"docker", "compose"}, "docker compose"},
    {{"npm", "-v"}, "npm -v"},
    {{"gcloud", "compute", "instances", "list"}, "gcloud compute instances"},
    {{"kubectl", "rollout", "status", "deploy/web"}, "kubectl rollout status"},
    {{"myscript.sh", "--fast"}, "myscript.sh"},
    {{"'git'", "status"}, "'git'"},
    {{"Git", "status"}, "Git"},
    {{"git", "stash", "pop", "x"}, "git stash pop"},
    {{}, ""},
    {{"", "x"}, ""},
};

INSTANTIATE_TEST_SUITE_P(BashPermissions, Prefix, ::testing::ValuesIn(kPrefixes));

TEST(BashPermissionsArity, EmptyPrefixAddsNothing) {
  scan::ScanState state;
  add_command_request(state, "x", {""});
  add_command_request(state, "git status", {"git", "status"});
  add_command_request(state, "git status", {"git", "status"});
  // The empty prefix stored nothing, and the repeated command was folded into the first request.
  ASSERT_EQ(state.requests.size(), 1u);
  EXPECT_EQ(state.requests[0].always, std::vector<std::string>{"git status *"});
}

}  // namespace
}  // namespace qor::bash_permissions::arity
