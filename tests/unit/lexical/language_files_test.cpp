// The structural commands' scope: the files of one language under paths and override globs, the
// notes on paths and globs that selected nothing, and several paths in one text.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "commands/params.h"
#include "context/context.h"
#include "lexical/language_files.h"
#include "lexical/search_roots.h"
#include "structural/source.h"

namespace qor::lexical {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The stream is a temporary, so it is flushed and closed when the statement ends; the file is
// complete on disk before the next call reads the tree.
void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own copy of
// the tree that SetUp writes. Adding a file here can change the expected lists of several tests at
// once, since they compare complete lists.
class MultiPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ctx_.config.project_root = root_;
    ctx_.config.restrict_to_project_root = false;
    fs::create_directories(root_ / ".git");  // a repository, so .gitignore counts
    write_file(root_ / ".gitignore", "ignored.rs\n");
    write_file(root_ / "src" / "a.rs");
    write_file(root_ / "src" / "lib" / "b.rs");
    write_file(root_ / "ignored.rs");
    write_file(root_ / ".hidden" / "h.rs");
    write_file(root_ / "target" / "t.rs");
    write_file(root_ / "dist" / "d.rs");
    write_file(root_ / "docs" / "readme.md");
    // A name that is nothing but a dot and letters has no extension for std::filesystem, and it is
    // hidden as well; no expected list holds it.
    write_file(root_ / ".rs");
    write_file(root_ / "web" / "x.php");
    write_file(root_ / "web" / "y.inc");
  }

  // Sorting frees the comparisons from the order in which the files were collected. Duplicates are
  // kept on purpose: a file collected twice shows up twice and fails the equality.
  std::vector<std::string> rel(const std::vector<std::string>& files) const {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fs::path(f).lexically_relative(root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A function that returns a value cannot use ASSERT_*, so a failure is recorded with EXPECT_TRUE
  // and an empty result handed back. `lang` must be a language that language_extensions knows,
  // because its result is dereferenced directly.
  CollectedFiles collect(std::string_view lang, std::vector<std::string> paths, std::vector<std::string> globs) {
    auto r = collect_files("ast_search", root_, *structural::language_extensions(lang), paths, globs, check());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : CollectedFiles{};
  }

  paths::PathCheck check() const { return commands::params::path_check(ctx_, "r"); }

  TempDir dir_;
  fs::path root_;
  context::AppContext ctx_;
};

TEST_F(MultiPath, WholeProjectLeavesOutHiddenIgnoredAndHeavyPlaces) {
  CollectedFiles c = collect("rust", {}, {});
  EXPECT_EQ(rel(c.files), (std::vector<std::string>{"src/a.rs", "src/lib/b.rs"}));
  EXPECT_TRUE(c.scope_warnings.empty());
  EXPECT_FALSE(c.no_files_matched_scope);
  // One language can own several extensions: both .php and .inc files count as php.
  EXPECT_EQ(rel(collect("php", {}, {}).files), (std::vector<std::string>{"web/x.php", "web/y.inc"}));
}

TEST_F(MultiPath, PathsAreDeduplicatedAndDistIsSearchedWhenNamed) {
  // The same directory comes once relative and once absolute, yet its two files must be listed
  // once. Naming dist lifts the rule that kept it out of the whole-project walk.
  CollectedFiles c = collect("rust", {"src", (root_ / "src").string(), "dist"}, {});
  EXPECT_EQ(rel(c.files), (std::vector<std::string>{"dist/d.rs", "src/a.rs", "src/lib/b.rs"}));
  CollectedFiles docs = collect("rust", {"docs", "docs"}, {});
  // docs holds only a Markdown file, so it earns a note, and naming it twice still gives one note.
  EXPECT_EQ(docs.scope_warnings, (std::vector<std::string>{"docs → no files"}));
  EXPECT_TRUE(docs.no_files_matched_scope);
}

TEST_F(MultiPath, GlobsOverrideIgnoreRulesAndEarnNotes) {
  CollectedFiles taken = collect("rust", {}, {"ignored.rs"});
  EXPECT_EQ(rel(taken.files), (std::vector<std::string>{"ignored.rs"}));
  // Only the including glob is noted; the exclusion beside it selects nothing by design and stays
  // silent.
  CollectedFiles none = collect("rust", {}, {"nothing/**", "!src/lib/**"});
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.scope_warnings, (std::vector<std::string>{"nothing/** → no files"}));
  // With exclusions alone the rest of the project stays selected, and the ignore rules still hold:
  // ignored.rs does not come back as it did above.
  CollectedFiles excluded = collect("rust", {}, {"!src/lib/**"});
  EXPECT_EQ(rel(excluded.files), (std::vector<std::string>{"src/a.rs"}));
  EXPECT_TRUE(excluded.scope_warnings.empty());
  // The path holds files of the language; only the glob emptied it, so only the glob is noted.
  CollectedFiles glob_only = collect("rust", {"src"}, {"other/**"});
  EXPECT_EQ(glob_only.scope_warnings, (std::vector<std::string>{"other/** → no files"}));
}

TEST_F(MultiPath, MissingPathsAndSpaceSeparatedPaths) {
  auto missing = collect_files("ast_search", root_, *structural::language_extensions("rust"), {"nope"}, {}, check());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "path_not_found");
  EXPECT_EQ(missing.error().message(), "ast_search: search path does not exist: " + (root_ / "nope").string());

  // One entry that names no existing path as a whole is split at the space into two roots.
  CollectedFiles two = collect("rust", {"src/lib dist"}, {});
  EXPECT_EQ(rel(two.files), (std::vector<std::string>{"dist/d.rs", "src/lib/b.rs"}));

  auto split = split_space_separated_paths(root_, "src nope", check());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "path does not exist: " + (root_ / "nope").string() +
                " (interpreted as one of 2 space-separated paths; if this was meant as a single path containing a "
                "space, quote it)");
  auto single = split_space_separated_paths(root_, "nospace", check());
  ASSERT_TRUE(single);
  // Success with an empty optional means there was nothing to split, which differs from the error
  // above.
  EXPECT_FALSE(single->has_value());
  auto nested = split_space_separated_paths(root_, "src src/lib", check());
  ASSERT_TRUE(nested && *nested);
  // src/lib lies below src, so only the outer root is left.
  EXPECT_EQ(**nested, (std::vector<fs::path>{root_ / "src"}));
}

}  // namespace
}  // namespace qor::lexical
