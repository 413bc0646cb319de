// The ignore engine held against git itself: for a fixture tree with nested ignore files and a
// spread of patterns, the walker and the single-path matcher must keep exactly the files that
// `git ls-files --others --exclude-standard` lists; ".qorignore" files must follow git's syntax
// (checked by letting git read them as its per-directory file) and take precedence over git's
// files; nested files are anchored at their own directory.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bridge_test_support.h"
#include "ignore/gitignore.h"
#include "ignore/matcher.h"
#include "ignore/project_walk.h"
#include "ignore/walk.h"
#include "support/process.h"

namespace qor::ignore {
namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

using test::TempDir;

// Creates the parent directories and replaces an existing file. Binary mode keeps the CRLF and
// byte order mark fixtures byte for byte.
void write_file(const fs::path& p, std::string_view text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns nothing because gtest's ASSERT macros need a void function, so output comes back through
// `out`. A failed assertion leaves just this helper: the calling test goes on, with `out`
// untouched.
void git(const fs::path& root, const std::vector<std::string>& args, std::string* out = nullptr) {
  process::Options opts;
  opts.cwd = root;
  opts.timeout = std::chrono::seconds(60);
  auto r = process::run("git", args, opts);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << r->err;
  if (out) *out = r->out;
}

// Matcher sources; `global` unset asks git, as the program does.
IgnoreMatcher::Sources sources(const fs::path& root, std::optional<fs::path> common = std::nullopt,
                                        bool ask_git_for_global = false) {
  IgnoreMatcher::Sources s;
  s.project_root = root;
  s.git_common_dir = std::move(common);
  // The outer optional is set and the inner one empty, which says there is no global file, as
  // opposed to not having been told of one.
  if (!ask_git_for_global) s.global_excludes = std::optional<fs::path>{};
  return s;
}

// With -z git ends each name with NUL and does not quote it, so names such as "escaped " and
// "trail\" arrive unchanged. Empty pieces are dropped, and a last name without its NUL still
// counts.
Set split_nul(const std::string& s) {
  Set out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.insert(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Non-directory entries the walker yields, relative to the root.
Set walked_files(const Walker& w, const fs::path& root) {
  Set out;
  const std::string prefix = root.string() + "/";
  w.run([&](const Entry& e) {
    // The root comes through at depth 0. Its path is one byte shorter than the prefix, so substr
    // would throw without the depth test. Symlinks count as files even when they point at a
    // directory, as in git's listing.
    if (e.depth > 0 && e.type != FileType::Dir) out.insert(e.path.substr(prefix.size()));
    return true;
  });
  return out;
}

// The parallel run reports exactly the entries of the ordered run, each once.
void expect_parallel_run_agrees(const Walker& w) {
  using Seen = std::multiset<std::tuple<std::string, FileType, std::size_t>>;
  // A multiset, because a set would hide an entry that was reported twice.
  Seen serial;
  w.run([&](const Entry& e) {
    serial.emplace(e.path, e.type, e.depth);
    return true;
  });
  std::mutex mu;
  Seen parallel;
  w.run_parallel([&](std::size_t worker, const Entry& e) {
    // The worker number must be usable as an index into an array of parallel_workers() slots.
    EXPECT_LT(worker, Walker::parallel_workers());
    // The callback runs on several threads at once, and the multiset has no locking of its own.
    std::lock_guard lock(mu);
    parallel.emplace(e.path, e.type, e.depth);
    return true;
  });
  EXPECT_EQ(parallel, serial);
}

// Every non-directory below the root, ignore rules aside, ".git" excluded.
Set all_files(const fs::path& root) {
  Set out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Without this the next increment would descend into ".git", because `continue` skips just
      // the directory entry itself.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status looks at the link and not at its target, so "link_to_dir" is listed as an
    // entry. The iterator does not follow directory symlinks by default either.
    if (!fs::is_directory(it->symlink_status()))
      out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Git reads the test's own global configuration only: a global excludes file under the fixture.
class IgnoreFixture : public ::testing::Test {
 protected:
  // The variables that decide which configuration git reads. SetUp changes them for the whole
  // process, so a test that changes another one must add it here to have it restored.
  static constexpr const char* kVars[] = {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "HOME", "XDG_CONFIG_HOME"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = ::getenv(v);
      // nullopt records a variable that was not set, which differs from one set to an empty
      // string.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::path cfg = home_.path() / "gitconfig";
    // Only the path is fixed here. The file does not exist until a test writes it, so tests that
    // don't write it run without global rules.
    global_ = home_.path() / "global_ignore";
    write_file(cfg, "[core]\n\texcludesFile = " + global_.string() + "\n[user]\n\tname = t\n\temail = t@t\n");
    ::setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Puts back the values from before SetUp, whatever the test body changed meanwhile, and unsets
  // the variables that had no value.
  void TearDown() override {
    for (const auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  TempDir home_;
  TempDir repo_;
  fs::path global_;
};

// The pattern spread: every line is a rule of git's syntax; the files around it probe its edges.
void build_pattern_tree(const fs::path& r, const std::string& ignore_name) {
  write_file(r / ignore_name,
             "# a comment\n"
             "*.log\n"
             "!important.log\n"
             "/root_only.txt\n"
             "build_out/\n"
             "doc/*.txt\n"
             "doc/**/*.pdf\n"
             "**/cache\n"
             "a/**/b\n"
             "\\#hash.txt\n"
             "\\!bang.txt\n"
             "spaced.txt   \n"
             "escaped\\ \n"
             "[abc].c\n"
             "[!x]y.z\n"
             "?.q\n"
             "x*y\n"
             "foo/**\n"
             "!foo/keep\n"
             "*.tmp\n"
             "negdir/\n"
             "!negdir/inside.txt\n"
             "onlydir/\n"
             "mid/*/end\n"
             "[[:digit:]]*.num\n"
             "trail\\\\\n"
             "\n");
  // Rules of a deeper file win over those above: "!*.log" keeps sub/x.log although the root file
  // ignores "*.log". "/anchored.txt" means sub/anchored.txt and reaches neither the root's file of
  // that name nor sub/x/anchored.txt.
  write_file(r / "sub" / ignore_name,
             "*.dat\n"
             "!keep.dat\n"
             "/anchored.txt\n"
             "out/\n"
             "!*.log\n"
             "deep/path.txt\n");
  // A third level: sub/inner/y.tmp comes back despite the root's "*.tmp", and "*.c" drops
  // sub/inner/z.c but not sub/z.c.
  write_file(r / "sub/inner" / ignore_name, "!*.tmp\n*.c\n");
  // A byte order mark and CRLF line ends must not become part of the patterns, or crlf.txt and
  // other.txt would be kept. The literal is split because the "c" after \xBF is a hex digit.
  write_file(r / "sub/crlf" / ignore_name, "\xEF\xBB\xBF"
                                           "crlf.txt\r\nother.txt\r\n");
  for (const char* f :
       {"a.log", "important.log", "sub/important.log", "x.log", "root_only.txt", "sub/root_only.txt", "build_out/x",
        "sub/build_out/y", "build_out2", "doc/a.txt", "doc/sub/a.txt", "doc/x.pdf", "doc/s/t/y.pdf", "cache/f",
        "s/cache/f", "s/t/cache", "a/b", "a/x/b", "a/x/y/b", "a/bb", "#hash.txt", "!bang.txt", "hash.txt", "spaced.txt",
        "escaped ", "escaped", "a.c", "b.c", "d.c", "ay.z", "xy.z", "1.q", "12.q", "xay", "x/y", "foo/a", "foo/keep",
        "foo/sub/keep", "negdir/inside.txt", "negdir/other", "sub/onlydir", "onlydir/f", "mid/a/end", "mid/a/b/end",
        "1.num", "a1.num", "x.tmp", "sub/inner/y.tmp", "sub/inner/z.c", "sub/z.c", "sub/q.dat", "sub/keep.dat",
        "sub/anchored.txt", "anchored.txt", "sub/x/anchored.txt", "sub/out/f", "out/f", "sub/x.log", "sub/deep/path.txt",
        "deep/path.txt", "sub/crlf/crlf.txt", "sub/crlf/other.txt", "sub/crlf/third.txt", "excluded_by_info.txt",
        "sub/excluded_by_info.txt", "info_only/f", "a.glob", "keep.glob", "globanchored.txt", "sub/globanchored.txt",
        ".hidden/file", ".env", "trail\\", "emptyfile"})
    write_file(r / f, "x");
  // Git lists files and not empty directories, so this one must leave no trace in the compared
  // sets.
  fs::create_directories(r / "emptydir");
  fs::create_symlink("a.c", r / "link_to_file");
  fs::create_symlink("doc", r / "link_to_dir");
  // Points outside the tree: the link is listed as one entry, and nothing below its target may
  // show up.
  fs::create_symlink("/etc", r / "link_out");
  // A link is judged by its own name, so "*.log" ignores this one while "link_to_file", with the
  // same target, is kept.
  fs::create_symlink("a.c", r / "link_ignored.log");
}

void write_repo_excludes(const fs::path& r, const fs::path& global) {
  // The exclude file ranks below .gitignore, so its "!a.log" loses to "*.log" there and a.log
  // stays ignored. This replaces any exclude file that `git init` created.
  write_file(r / ".git/info/exclude", "excluded_by_info.txt\ninfo_only/\n!a.log\n");
  // The global file's slash patterns are anchored at the repository's top, not at the file's own
  // directory: globanchored.txt is ignored and sub/globanchored.txt is not.
  write_file(global, "*.glob\n!keep.glob\n/globanchored.txt\n");
}

TEST_F(IgnoreFixture, WalkerAndMatcherKeepWhatGitKeeps) {
  const fs::path& r = repo_.path();
  git(r, {"init", "-q", "."});
  build_pattern_tree(r, ".gitignore");
  write_repo_excludes(r, global_);

  std::string out;
  git(r, {"ls-files", "-z", "--others", "--exclude-standard"}, &out);
  const Set expected = split_nul(out);
  // Guards against an empty or nearly empty expectation, for instance after a failed git call,
  // which would make the comparisons below say little.
  ASSERT_GT(expected.size(), 30u);

  WalkOptions opts;
  // Git lists ".env" and ".hidden/file", so hidden entries must be walked. That also opens ".git",
  // which the filter then has to keep out.
  opts.skip_hidden = false;
  opts.filter = [](const Entry& e) { return e.file_name() != ".git"; };
  Set walked = walked_files(Walker(r, opts), r);
  EXPECT_EQ(walked, expected);
  expect_parallel_run_agrees(Walker(r, opts));

  // The same decisions for single paths, each parent tested first.
  auto matcher = IgnoreMatcher::build(sources(r, std::nullopt, true));
  ASSERT_TRUE(matcher);
  // Goes over the ignored files as well as the kept ones, so wrong answers show in both
  // directions. A name such as node_modules in the fixture tree would break the comparison:
  // is_ignored_path drops it without any rule, and git does not.
  for (const auto& f : all_files(r)) {
    bool kept = !is_ignored_path(matcher, r / f);
    EXPECT_EQ(kept, expected.count(f) == 1) << f;
  }
}

TEST_F(IgnoreFixture, QorignoreFilesFollowGitSyntax) {
  // Git reads ".qorignore" as its per-directory file here and nothing else: the walker reading
  // only ".qorignore" (no repository needed) must agree.
  const fs::path& r = repo_.path();
  git(r, {"init", "-q", "."});
  build_pattern_tree(r, ".qorignore");

  std::string out;
  // Needs the repository, so it must run before ".git" is removed below. Without
  // --exclude-standard git leaves out .gitignore, the exclude file and the global file.
  git(r, {"ls-files", "-z", "--others", "--exclude-per-directory=.qorignore"}, &out);
  const Set expected = split_nul(out);

  WalkOptions opts;
  opts.skip_hidden = false;
  // Each other rule source is switched off, leaving the custom name as the single source, to match
  // what git was told to read.
  opts.rules.git_ignore = opts.rules.git_exclude = opts.rules.git_global = opts.rules.dot_ignore = false;
  opts.rules.custom_names = {".qorignore"};
  opts.filter = [](const Entry& e) { return e.file_name() != ".git"; };
  fs::remove_all(r / ".git");  // outside a repository ".qorignore" still counts
  EXPECT_EQ(walked_files(Walker(r, opts), r), expected);
  expect_parallel_run_agrees(Walker(r, opts));
}

// The two expected sets are not complements, since walk and matcher use different sources. Without
// a repository, gen.rs from .gitignore is kept by the walk and also dropped by the matcher, while
// tmp.rs from .ignore is in neither set: the walk obeys that file and the matcher does not.
struct LayerCase {
  const char* name;
  bool git_repo;
  std::vector<std::pair<const char*, const char*>> ignore_files;
  std::vector<const char*> files;
  Set walk_keeps;     // the project walk (hidden skipped, heavy directories filtered)
  Set matcher_drops;  // paths the single-path matcher reports ignored
};

// Inherits the fixture for its private git configuration and temporary directories, and adds the
// table row as parameter.
class LayeredRules : public IgnoreFixture, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(LayeredRules, ProjectWalkAndMatcher) {
  const auto& c = GetParam();
  const fs::path& r = repo_.path();
  // Without this the walk disregards .gitignore files, as the no_repository case expects.
  if (c.git_repo) git(r, {"init", "-q", "."});
  for (const auto& [p, text] : c.ignore_files) write_file(r / p, text);
  for (const char* f : c.files) write_file(r / f, "x");

  Set kept;
  // The predicate accepts every path, so what is absent was removed by the walk's own rules. The
  // ignore files themselves are absent because they are hidden.
  for (const auto& p : ignore::collect_walk_files(ignore::project_walker(r),
                                                           [](std::string_view) { return true; }))
    kept.insert(fs::path(p).lexically_relative(r).string());
  EXPECT_EQ(kept, c.walk_keeps);
  expect_parallel_run_agrees(ignore::project_walker(r));
  // Compares just the two ways of running with the search options; which files these options keep
  // is not checked here.
  expect_parallel_run_agrees(Walker(r, search_walk_options()));

  auto matcher = IgnoreMatcher::build(sources(r));
  Set dropped;
  for (const char* f : c.files)
    if (is_ignored_path(matcher, r / f)) dropped.insert(f);
  EXPECT_EQ(dropped, c.matcher_drops);
}

// In the nested .qorignore case "!/top.py" brings back sub/top.py, while the root's top.py still
// falls to "*.py". The heavy case shows two differences. A plain file named "target" is walked
// because it is no directory, but the matcher goes by path components and drops it. "build/out.o"
// is the reverse: the walk skips the directory, and the matcher does not report the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayeredRules,
    ::testing::Values(
        LayerCase{"qorignore_beats_gitignore",
                  true,
                  {{".gitignore", "*.log\nsrc/\n"}, {".qorignore", "!keep.log\n!src/\nsecret.txt\n"}},
                  {"a.log", "keep.log", "src/main.rs", "secret.txt", "plain.txt"},
                  {"keep.log", "src/main.rs", "plain.txt"},
                  {"a.log", "secret.txt"}},
        LayerCase{"nested_file_anchored_at_its_directory",
                  true,
                  {{".gitignore", "*.log\n"}, {"sub/.gitignore", "out/\n/x.txt\n!*.log\n"}},
                  {"out/f.rs", "sub/out/f.rs", "x.txt", "sub/x.txt", "sub/y/x.txt", "a.log", "sub/a.log"},
                  {"out/f.rs", "x.txt", "sub/y/x.txt", "sub/a.log"},
                  {"sub/out/f.rs", "sub/x.txt", "a.log"}},
        LayerCase{"nested_qorignore_cannot_reach_outside",
                  false,
                  {{"sub/.qorignore", "*.rs\n!/top.py\n"}, {".qorignore", "*.py\n"}},
                  {"a.rs", "top.py", "sub/a.rs", "sub/top.py"},
                  {"a.rs", "sub/top.py"},
                  {"top.py", "sub/a.rs"}},
        LayerCase{"no_repository_gitignore_only_counts_for_the_matcher",
                  false,
                  {{".gitignore", "gen.rs\n"}, {".ignore", "tmp.rs\n"}, {".qorignore", "secret.rs\n"}},
                  {"gen.rs", "tmp.rs", "secret.rs", "main.rs"},
                  {"gen.rs", "main.rs"},
                  {"gen.rs", "secret.rs"}},
        LayerCase{"heavy_and_hidden_directories",
                  true,
                  {},
                  {"node_modules/x.js", ".git2/HEAD", ".hidden/a.txt", "build/out.o", "build2/ok.c", "Build/ok.c",
                   "target", "src/target/t.rs", "node_modules2/m.js"},
                  {"build2/ok.c", "Build/ok.c", "target", "node_modules2/m.js"},
                  {"node_modules/x.js", "src/target/t.rs", "target"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IgnoreFixture, WalkFromInsideARepositoryReadsItsParentsRules) {
  // Root below the repository top: the top's .gitignore, exclude file and the global file are
  // anchored at the top, not at the walk root; a .gitignore above the top is not git's.
  const fs::path top = repo_.path() / "top";
  // The directory must exist before git can be started in it.
  fs::create_directories(top);
  git(top, {"init", "-q", "."});
  write_file(repo_.path() / ".gitignore", "*.rs\n");  // above the repository: never applies
  // A pattern with a slash inside is anchored at its file's directory. Read as relative to the
  // walk root it would mean top/sub/sub/gen.rs, and gen.rs would wrongly be kept.
  write_file(top / ".gitignore", "sub/gen.rs\n*.tmp\n");
  write_file(top / ".git/info/exclude", "/sub/excluded.rs\n");
  write_file(global_, "/sub/global.rs\n");
  for (const char* f : {"gen.rs", "x.tmp", "excluded.rs", "global.rs", "main.rs"}) write_file(top / "sub" / f, "x");

  std::string out;
  git(top / "sub", {"ls-files", "-z", "--others", "--exclude-standard"}, &out);
  Set expected;
  // Run from "sub", git prints names relative to that directory, so they compare directly with the
  // walk's relative paths.
  for (const auto& f : split_nul(out)) expected.insert(f);
  // Pins git's own answer first. The four other files fall to three sources: gen.rs and x.tmp to
  // .gitignore, excluded.rs to the exclude file, global.rs to the global file.
  EXPECT_EQ(expected, (Set{"main.rs"}));
  Set kept;
  for (const auto& p : ignore::collect_walk_files(ignore::project_walker(top / "sub"),
                                                           [](std::string_view) { return true; }))
    kept.insert(fs::path(p).lexically_relative(top / "sub").string());
  EXPECT_EQ(kept, expected);
  expect_parallel_run_agrees(ignore::project_walker(top / "sub"));
}

// With no rules build() returns null, not an empty matcher. A null matcher is a valid argument to
// is_ignored_path, which then still drops excluded names such as node_modules.
TEST_F(IgnoreFixture, NoIgnoreFileMeansNoMatcher) {
  write_file(repo_.path() / "a.txt");
  EXPECT_EQ(IgnoreMatcher::build(sources(repo_.path())),
            nullptr);
  EXPECT_FALSE(is_ignored_path(nullptr, repo_.path() / "a.txt"));
  EXPECT_TRUE(is_ignored_path(nullptr, repo_.path() / "node_modules/a.txt"));
}

TEST_F(IgnoreFixture, MatcherReadsWorktreeExcludeFromCommonDirAndSkipsNodeModules) {
  const fs::path& r = repo_.path();
  // Lies outside the project, as the shared git directory of a linked worktree can. Its exclude
  // rules must still apply to paths below the project root.
  fs::path common = home_.path() / "common";
  write_file(common / "info/exclude", "from_common.txt\n");
  write_file(r / ".gitignore", "x\n");
  write_file(r / "node_modules/.gitignore", "*\n!*\n");  // never read: would otherwise count
  write_file(r / "node_modules/pkg/a.js");
  // The capture has to exist before build(), which writes the line checked below.
  test::LogCapture logs("info");
  auto m = IgnoreMatcher::build(sources(r, common));
  ASSERT_TRUE(m);
  // One pattern from the common exclude file and one from .gitignore. Reading
  // node_modules/.gitignore would add two and give 4.
  EXPECT_EQ(m->num_patterns(), 2u);
  EXPECT_TRUE(logs.has_line("[qor] gitignore matcher built: 2 pattern(s)\n")) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(m->matched_path_or_any_parents(r / "from_common.txt", false), Match::Ignore);
  EXPECT_EQ(m->matched_path_or_any_parents(r / "other.txt", false), Match::None);
}

// Built through a symlink, the matcher reports the link's target as its root. Paths handed to it
// are spelled from that resolved root, as in the last check.
TEST_F(IgnoreFixture, MatcherAnchorsAtResolvedRoot) {
  const fs::path real = repo_.path() / "real";
  write_file(real / ".gitignore", "*.o\n");
  fs::create_symlink(real, repo_.path() / "link");
  auto m = IgnoreMatcher::build(sources(repo_.path() / "link"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root(), real);
  EXPECT_TRUE(is_ignored_path(m, real / "a.o"));
}

// First the configured core.excludesFile, then git's default below XDG_CONFIG_HOME once no
// configuration names a file. The returned file need not exist: neither one is created here.
TEST_F(IgnoreFixture, GlobalExcludesFileComesFromGitConfig) {
  EXPECT_EQ(global_excludes_file(repo_.path()), global_);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "xdg").c_str(), 1);
  // There is no forget_global_excludes() before this call: a changed environment must show by
  // itself, unlike the changed file content in the next test.
  EXPECT_EQ(global_excludes_file(repo_.path()), home_.path() / "xdg" / "git" / "ignore");
}

// Every walk asks for the file: git is asked once per folder, and again only once told to forget.
TEST_F(IgnoreFixture, GlobalExcludesFileIsAskedOnceUntilForgotten) {
  // This first call fills the memory that the next one is answered from.
  EXPECT_EQ(global_excludes_file(repo_.path()), global_);
  const fs::path other = home_.path() / "other_ignore";
  write_file(home_.path() / "gitconfig", "[core]\n\texcludesFile = " + other.string() + "\n");
  // Still the old path, although the gitconfig now names another: edits to that file go unnoticed
  // until the explicit forget.
  EXPECT_EQ(global_excludes_file(repo_.path()), global_);
  forget_global_excludes();
  EXPECT_EQ(global_excludes_file(repo_.path()), other);
}

TEST(ProjectWalk, CountStopsAtLimitAndIgnoresNonSources) {
  TempDir t;
  for (int i = 0; i < 10; ++i) write_file(t.path() / ("f" + std::to_string(i) + ".rs"));
  write_file(t.path() / "build");  // a file named like a heavy directory is walked, but is no source
  auto is_rs = [](std::string_view p) { return p.ends_with(".rs"); };
  auto w = ignore::project_walker(t.path());
  // A limit of 0 counts nothing, 4 stops early among the ten sources, and 100 is not reached, so
  // the true count comes back. The same walker serves each of these runs.
  EXPECT_EQ(ignore::count_source_files(w, 0, is_rs), 0u);
  EXPECT_EQ(ignore::count_source_files(w, 4, is_rs), 4u);
  EXPECT_EQ(ignore::count_source_files(w, 100, is_rs), 10u);
  auto files = ignore::collect_walk_files(w, is_rs);
  ASSERT_EQ(files.size(), 10u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));  // one deterministic order
}

// A parallel run ends, rather than waiting for threads that left, when a callback stops it or
// throws.
TEST(ParallelWalk, EndsWhenTheCallerStopsOrThrows) {
  // 40 directories of 20 files make 800, enough for an early stop to show as a smaller count.
  TempDir t;
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 20; ++f) write_file(t.path() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
  const Walker w = ignore::project_walker(t.path());
  // Atomic because several workers increment it at once.
  std::atomic<int> files{0};
  // Directories return true without being counted. The fifth file makes `++files < 5` false, which
  // asks the walk to stop.
  w.run_parallel([&](std::size_t, const Entry& e) { return e.type != FileType::File || ++files < 5; });
  // Other workers may already be inside the callback when one says stop, so the count can pass 5.
  // Only a walk that did not visit everything is required.
  EXPECT_LT(files.load(), 800);
  files = 0;
  // The atomic increment gives the value 10 to exactly one call, so one exception is thrown, on
  // whichever thread that is. It has to reach the caller of run_parallel.
  EXPECT_THROW(w.run_parallel([&](std::size_t, const Entry& e) {
                 if (e.type == FileType::File && ++files == 10) throw std::runtime_error("stop");
                 return true;
               }),
               std::runtime_error);
}

TEST(ProjectWalk, UnreadableDirectoryIsSkippedNotFatal) {
  // The permission bits set below do not hold root back, so no error would be reported.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir t;
  write_file(t.path() / "locked/a.rs");
  write_file(t.path() / "open/b.rs");
  fs::permissions(t.path() / "locked", fs::perms::none);
  std::vector<WalkError> errors;
  Set seen;
  // The entry callback ends in `|| true`, so it asks to go on whatever insert returns. The second
  // callback receives errors, which do not end the walk.
  ignore::project_walker(t.path())
      .run([&](const Entry& e) { return seen.insert(e.path).second || true; },
           [&](const WalkError& e) { errors.push_back(e); });
  // Restored before the checks, because a failed ASSERT returns at once and the temporary
  // directory could not be emptied while "locked" is closed.
  fs::permissions(t.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(seen.count((t.path() / "open/b.rs").string()), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, (t.path() / "locked").string());
}

// Name and type must both fit: "target" as a file and "dist" as a symlink are accepted, and
// "Build" passes because case counts.
TEST(SkipHeavyDir, ExactDirectoryNamesOnly) {
  struct Case {
    const char* name;
    FileType type;
    bool accepted;
  } cases[] = {{"node_modules", FileType::Dir, false}, {".git", FileType::Dir, false},
               {"__pycache__", FileType::Dir, false},  {".venv", FileType::Dir, false},
               {"Build", FileType::Dir, true},         {"node_modules2", FileType::Dir, true},
               {"target", FileType::File, true},       {"dist", FileType::Symlink, true}};
  for (const auto& c : cases)
    EXPECT_EQ(ignore::skip_heavy_dir(Entry{std::string("/p/") + c.name, c.type, 1}), c.accepted) << c.name;
}

TEST(Wildmatch, GitSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"foo/**/bar", "foo/bar", true},     {"foo/**/bar", "foo/a/b/bar", true},  {"**/bar", "bar", true},
      {"**/bar", "a/b/bar", true},         {"foo/**", "foo/a/b", true},          {"foo/**", "foo", false},
      {"f*o", "f/o", false},               {"f**o", "f/o", false},               {"f?o", "f/o", false},
      {"[a-c]x", "bx", true},              {"[!a-c]x", "bx", false},             {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},                {"[a-]x", "-x", true},                {"[[:upper:]]", "Q", true},
      {"[[:bogus:]]", "b", false},         {"[abc", "a", false},                 {"\\*", "*", true},
      {"\\*", "a", false},                 {"a\\", "a", false},                  {"*.c", "x/y.c", false},
      {"**/*.c", "x/y.c", true},           {"a/*/c", "a/b/c", true},             {"a/*/c", "a/b/d/c", false},
      {"a/**/**/c", "a/c", true},          {"x**y", "xay", true},                {"[/]", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text, true), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace qor::ignore
