// Which files the nearest tsconfig.json leaves out: files, include, exclude, outDir, extends, and
// the JSON-with-comments dialect.

#include "lsp/tsconfig_membership.h"

#include <gtest/gtest.h>

#include <fstream>

#include "bridge_test_support.h"
#include "support/log_ctx.h"

namespace qor::lsp::tsconfig_membership {
namespace {

namespace fs = std::filesystem;

// Judges paths against tsconfig.json files written into a fresh temporary tree. Membership
// questions go through excluded(), which makes sure the asked file exists and then queries
// is_excluded_by_tsconfig with the fixture's cache. The extends tests also call load_tsconfig
// directly, to see the error text that a yes-or-no answer hides. The cache lives as long as the
// fixture, so a test that rewrites a configuration already read has to clear it before the new
// text counts.
struct Tsconfig : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/qor-tsconfig-XXXXXX";
    // The expected messages below are built from root, so a link in the temporary path, such as
    // /tmp itself on macOS, is resolved first.
    root = fs::canonical(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  bool excluded(const fs::path& rel) {
    // Only an absent file is created, so asking about a file that put() wrote earlier leaves its
    // text alone.
    if (!fs::exists(root / rel)) put(rel, "");
    return is_excluded_by_tsconfig(cache, root / rel);
  }
  fs::path root;
  TsconfigCache cache;
};

// The rows pin how settings act together: an empty include beside files a.ts leaves out b.ts,
// while files a.ts alone does not. An explicit exclude of tmp replaces the built-in one, so
// node_modules/x/y.ts is no longer left out.
TEST_F(Tsconfig, MembershipTable) {
  struct Case {
    const char* config;
    std::vector<std::pair<const char*, bool>> files;  // path, excluded
  } cases[] = {
      {R"({"include": ["src"]})", {{"src/a.ts", false}, {"scripts/b.ts", true}, {"README.md", false}, {"a.json", false}}},
      {R"({"files": ["a.ts"], "include": []})", {{"a.ts", false}, {"b.ts", true}}},
      {R"({"files": ["a.ts"]})", {{"a.ts", false}, {"b.ts", false}}},
      {R"({"compilerOptions": {"outDir": "dist"}})",
       {{"node_modules/x/y.ts", true}, {"packages/p/node_modules/y.ts", false}, {"dist/a.js", true}, {"src/A.TS", false}}},
      {R"({"exclude": ["tmp"]})", {{"node_modules/x/y.ts", false}, {"tmp/a.ts", true}}},
      {R"({"include": ["*.ts"]})", {{"a.ts", false}, {"src/a.ts", true}}},
      {R"({"include": ["**/*.ts"]})", {{"a.ts", false}, {"src/a.ts", false}, {"src/a.js", true}}},
      {R"({"include": ["src/{a,b}/*.ts"]})", {{"src/a/x.ts", false}, {"src/b/x.ts", false}, {"src/c/x.ts", true}}},
      {R"({"files": ["keep.ts"], "exclude": ["keep.ts"]})", {{"keep.ts", false}}},
      {"{\n // a comment\n \"include\": [\"src\",], /* block\n */ \"x\": \"http://a//b\",\n}",
       {{"src/a.ts", false}, {"lib/b.ts", true}}},
      {R"({"compilerOptions": {"outDir": "../elsewhere"}})", {{"a.ts", false}}},
  };
  for (const auto& c : cases) {
    // The rows share one tsconfig.json path, so without this the reading kept from the first row
    // would answer for the rest.
    cache.clear();
    fs::remove_all(root);
    fs::create_directories(root);
    put("tsconfig.json", c.config);
    for (const auto& [path, expect] : c.files) EXPECT_EQ(excluded(path), expect) << c.config << " / " << path;
  }
}

TEST_F(Tsconfig, NoConfigOrUnjudgedFilesAreNeverExcluded) {
  EXPECT_FALSE(excluded("a.ts"));
  put("tsconfig.json", R"({"include": ["src"]})");
  EXPECT_FALSE(excluded("Makefile"));
  // The cache was not cleared after a.ts was asked about, so finding no configuration must not be
  // remembered; the upper-case D.CTS also has to be recognised as a judged extension.
  EXPECT_TRUE(excluded("x.D.CTS"));
}

// The log adds the session's tag itself: a line written with it names the session once.
TEST_F(Tsconfig, AConfigThatCannotBeReadIsLoggedOnceUnderTheSession) {
  test::LogCapture logs("warn");
  // The request's tag only: a thread tag would stay on this thread for the tests after this one.
  const log_ctx::Tag before = log_ctx::current_session();
  log_ctx::set_request_session(std::string("ses_t"));
  put("tsconfig.json", "{ \"include\": [");
  excluded("a.ts");
  log_ctx::set_request_session(before);
  EXPECT_TRUE(logs.any_contains("[ses_t] [inspect:diagnostics] unable to resolve " + (root / "tsconfig.json").string()));
  EXPECT_FALSE(logs.any_contains("[ses_t] [ses_t]"));
}

TEST_F(Tsconfig, ExtendsChains) {
  // ./base resolves to base.json; its include is relative to its own directory.
  put("cfg/base.json", R"({"include": ["lib"]})");
  put("app/tsconfig.json", R"({"extends": "../cfg/base"})");
  EXPECT_FALSE(excluded("cfg/lib/a.ts"));
  // lib in the base means cfg/lib; were it taken relative to app, this file would be a member.
  EXPECT_TRUE(excluded("app/lib/a.ts"));

  // Two configurations on one shared base are no cycle.
  put("shared/tsconfig.json", R"({"include": ["**/*"]})");
  put("one/tsconfig.json", R"({"extends": "../shared"})");
  put("two/tsconfig.json", R"({"extends": "../shared/tsconfig.json"})");
  std::set<fs::path> chain;
  EXPECT_TRUE(load_tsconfig(root / "one/tsconfig.json", 0, chain));
  // The same set goes to both loads, so what the first leaves in it must not make the shared base
  // look like a cycle here.
  EXPECT_TRUE(load_tsconfig(root / "two/tsconfig.json", 0, chain));

  put("c1/tsconfig.json", R"({"extends": "../c2/tsconfig.json"})");
  put("c2/tsconfig.json", R"({"extends": "../c1/tsconfig.json"})");
  auto cycle = load_tsconfig(root / "c1/tsconfig.json", 0, chain);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().rfind("tsconfig extends cycle involving ", 0), 0u) << cycle.error();

  // 17 levels beyond the project's own file.
  for (int i = 0; i <= 17; ++i)
    put("deep/l" + std::to_string(i) + ".json", i < 17 ? R"({"extends": "./l)" + std::to_string(i + 1) + R"("})" : "{}");
  // l0 is read at depth 0 and l16 at depth 16, the last one allowed; l17 would be depth 17, so the
  // error names it.
  auto deep = load_tsconfig(root / "deep/l0.json", 0, chain);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "tsconfig extends depth exceeded 16 at " + (root / "deep/l17.json").string());

  // A package name leaves the directory unjudged.
  put("pkg/tsconfig.json", R"({"extends": "@tsconfig/node20", "include": ["src"]})");
  // The include of src alone would leave this file out, so the answer shows that a failed load
  // excludes nothing.
  EXPECT_FALSE(excluded("pkg/other/a.ts"));
  auto pkg = load_tsconfig(root / "pkg/tsconfig.json", 0, chain);
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error(), "unsupported or missing tsconfig extends '@tsconfig/node20' from " +
                             (root / "pkg/tsconfig.json").string());
}

TEST_F(Tsconfig, CacheKeepsTheFirstReadingUntilCleared) {
  put("tsconfig.json", R"({"include": ["src"]})");
  EXPECT_TRUE(excluded("lib/a.ts"));
  put("tsconfig.json", R"({"include": ["lib"]})");
  EXPECT_TRUE(excluded("lib/a.ts"));
  cache.clear();
  EXPECT_FALSE(excluded("lib/a.ts"));
}

}  // namespace
}  // namespace qor::lsp::tsconfig_membership
