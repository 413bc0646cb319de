// Where JavaScript and TypeScript module specifiers lead (relative paths, tsconfig "paths",
// self-reference, workspaces and "exports"), checked against the TypeScript compiler's own
// resolution; the workspace cache under concurrent clears; and the freshness check that compares a
// file with a stamp stored earlier.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callgraph/resolution_cache.h"
#include "callgraph/resolve_js_import.h"
#include "parser/freshness.h"
#include "parser_test_support.h"
#include "support/process.h"
#include "test_paths.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A small tree from a list: "a/b.ts" is a file, "a/" a directory, "a/p.json=TEXT" a file holding
// TEXT, "node_modules/x->packages/x" a symbolic link (target relative to the tree's root).
void make_tree(const fs::path& root, const std::vector<const char*>& entries) {
  // Each entry is copied, because the "=" form cuts it down to its path. The arrow is looked for
  // first, then the trailing slash, then "=", so a file whose text holds "->" would be made as a
  // link.
  for (std::string entry : entries) {
    if (auto arrow = entry.find("->"); arrow != std::string::npos) {
      fs::path link = root / entry.substr(0, arrow);
      fs::create_directories(link.parent_path());
      // The link text is relative to the link's own directory, not to the root:
      // "node_modules/@acme/ui->packages/ui" becomes a link to "../../packages/ui". The target may
      // be created later in the list.
      fs::create_directory_symlink((root / entry.substr(arrow + 2)).lexically_relative(link.parent_path()), link);
      continue;
    }
    if (entry.ends_with("/")) {
      fs::create_directories(root / entry);
      continue;
    }
    std::string content = "export {};\n";
    // Only the first "=" separates path from text, so the text may hold more of them. It is copied
    // out before resize cuts it off the entry.
    if (auto eq = entry.find('='); eq != std::string::npos) {
      content = entry.substr(eq + 1);
      entry.resize(eq);
    }
    fs::create_directories((root / entry).parent_path());
    test::write_file(root / entry, content);
  }
}

// One row gives a tree to build, one question asked from a directory in it, and the answer. The
// text in unlike_tsc is never compared with anything; its presence alone takes the row out of the
// comparison with the compiler.
struct ImportCase {
  const char* label;
  std::vector<const char*> files;
  const char* from;  // importing directory, relative
  const char* specifier;
  const char* expected;     // relative file, or null for none
  const char* unlike_tsc;   // why the compiler answers otherwise; null where it must agree
};

constexpr const char* kAliases =
    R"(tsconfig.json={"compilerOptions":{"baseUrl":".","paths":{"*":["./src/*"],"@/*":["./app/*"],"~/*":["./missing/*","./lib/*"],"@scope":["./s/index.ts"]}}})";
constexpr const char* kWorkspace =
    R"(package.json={"name":"root","private":true,"workspaces":["packages/*","!packages/legacy"]})";

// A label is also the name of the row's directory, so labels must be unique and valid as file
// names; two rows with one label would share a tree and see each other's files. Paths in a row are
// relative to that directory.
const std::vector<ImportCase> kImportCases = {
    // Relative specifiers.
    {"emitted_js_finds_ts", {"src/util.ts"}, "src", "./util.js", "src/util.ts", nullptr},
    {"file_before_index", {"src/util.ts", "src/util/index.ts"}, "src", "./util", "src/util.ts", nullptr},
    {"exact_file_first", {"src/util.js", "src/util.ts"}, "src", "./util.js", "src/util.js",
     "the compiler prefers the TypeScript source over a file named exactly"},
    {"index_ts_before_js", {"src/dir/index.js", "src/dir/index.ts"}, "src", "./dir", "src/dir/index.ts", nullptr},
    {"dot_probes_sibling_file", {"lib.ts", "lib/index.ts"}, "lib", ".", "lib.ts",
     "the compiler reads \".\" as the directory itself"},
    {"dot_falls_back_to_index", {"lib/index.tsx"}, "lib", ".", "lib/index.tsx", nullptr},
    {"dotted_service_name", {"src/user.service.ts", "src/app.module.ts"}, "src", "./user.service",
     "src/user.service.ts", nullptr},
    {"dotted_name_with_emitted_extension", {"src/app.module.ts"}, "src", "./app.module.js", "src/app.module.ts", nullptr},
    {"last_dot_replaced_first", {"a.ts", "a.b.ts"}, ".", "./a.b", "a.ts",
     "the extension probe replaces \".b\" before the whole name is tried"},
    {"parent_directory", {"a/x.mts", "b/"}, "b", "../a/x", "a/x.mts",
     "the compiler probes no .mts for a name without extension"},
    {"directory_without_index", {"empty/"}, ".", "./empty", nullptr, nullptr},
    {"missing", {"a.ts"}, ".", "./b", nullptr, nullptr},
    {"absolute_never", {"a.ts"}, ".", "/a.ts", nullptr, "the compiler follows absolute paths"},
    // tsconfig "paths".
    {"lone_star_sorts_first", {kAliases, "src/@/x.ts", "app/x.ts"}, ".", "@/x", "src/@/x.ts",
     "patterns are tried in byte order, not longest prefix first"},
    {"second_pattern", {kAliases, "app/x.ts"}, "deep/er", "@/x", "app/x.ts", nullptr},
    {"second_target", {kAliases, "lib/y.ts"}, ".", "~/y", "lib/y.ts", nullptr},
    {"scope_alone_mapped", {kAliases, "s/index.ts"}, ".", "@scope", "s/index.ts", nullptr},
    {"scope_alone", {"x.ts"}, ".", "@scope", nullptr, nullptr},
    {"tsconfig_with_comment",
     {R"(tsconfig.json={"compilerOptions":{"paths":{"~/*":["./lib/*"]}} // strict JSON only
})",
      "lib/y.ts"},
     ".", "~/y", nullptr, "the compiler reads tsconfig files with comments"},
    // Packages.
    {"self_reference", {R"(package.json={"name":"me","exports":{"./feature":"./src/feature.ts"}})", "src/feature.ts"},
     "src", "me/feature", "src/feature.ts", nullptr},
    {"workspace_main",
     {kWorkspace, R"(packages/ui/package.json={"name":"@acme/ui","main":"src/index.ts"})", "packages/ui/src/index.ts",
      "node_modules/@acme/ui->packages/ui"},
     "app", "@acme/ui", "packages/ui/src/index.ts", nullptr},
    {"workspace_excluded",
     {kWorkspace, R"(packages/legacy/package.json={"name":"old","main":"index.ts"})", "packages/legacy/index.ts"}, ".",
     "old", nullptr, nullptr},
    {"inside_node_modules_never",
     {kWorkspace, R"(packages/a/node_modules/x/package.json={"name":"x","main":"index.ts"})",
      "packages/a/node_modules/x/index.ts", R"(packages/dist/y/package.json={"name":"y","main":"index.ts"})",
      "packages/dist/y/index.ts"},
     ".", "x", nullptr, "the compiler finds packages inside node_modules"},
    {"default_before_types",
     {kWorkspace, R"(packages/t/package.json={"name":"t","exports":{".":{"types":"./index.d.ts","default":"./dist/index.js"}}})",
      "packages/t/index.d.ts", "packages/t/src/index.ts", "node_modules/t->packages/t"},
     ".", "t", "packages/t/src/index.ts", "the compiler takes \"types\" and does not map dist/ to src/"},
    {"star_export_to_dist",
     {kWorkspace, R"(packages/s/package.json={"name":"s","exports":{"./*":"./dist/*.js"}})", "packages/s/src/utils.ts",
      "node_modules/s->packages/s"},
     ".", "s/utils", "packages/s/src/utils.ts", "the compiler does not map dist/ to src/"},
    {"import_condition_alone",
     {kWorkspace, R"(packages/c/package.json={"name":"c","exports":{"import":"./lib/main.ts","require":"./lib/main.cjs"}})",
      "packages/c/lib/main.ts", "packages/c/lib/main.cjs", "node_modules/c->packages/c"},
     ".", "c", "packages/c/lib/main.ts", nullptr},
    {"pnpm_nested_package",
     {"pnpm-workspace.yaml=packages:\n  - 'libs/**' # all of them\n  - \"!libs/old\"\nother: x\n  - nope\n",
      R"(libs/deep/ui/package.json={"name":"@acme/deep","module":"./dist/index.js"})", "libs/deep/ui/src/index.ts",
      "node_modules/@acme/deep->libs/deep/ui"},
     "libs", "@acme/deep", "libs/deep/ui/src/index.ts",
     "the compiler does not read \"module\" and does not map dist/ to src/"},
    {"outside_package", {"node_modules/react/package.json={\"name\":\"react\",\"main\":\"index.js\"}",
                         "node_modules/react/index.js"},
     ".", "react", nullptr, "node_modules targets are no project file"},
};

// The comparison is on text alone and asks nothing of the file system. A result outside the root
// shows as a path that starts with "..", and no result as "(none)", the word the tests use for a
// null expectation.
std::string rel_or_none(const fs::path& root, const std::optional<fs::path>& p) {
  return p ? p->lexically_relative(root).string() : "(none)";
}

// Every row on one tree per row; then the same pairs through the TypeScript compiler, which must
// agree wherever the row claims it does.
TEST(ResolveJsImport, TableAgreesWithTheCompiler) {
  TempDir dir;
  // The pairs and our own answers grow together, one element per row, and the position is all that
  // ties a row to its two answers. Rows that differ from the compiler are therefore pushed as
  // well.
  nlohmann::json pairs = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const ImportCase& c : kImportCases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir / c.label;
    make_tree(root, c.files);
    // The importing directory need not come from the file list: "deep/er" in second_pattern exists
    // only because of this line.
    fs::create_directories(root / c.from);
    auto got = callgraph::resolve_js_import(root / c.from, c.specifier);
    const std::string want = c.expected ? c.expected : "(none)";
    EXPECT_EQ(rel_or_none(root, got), want) << c.specifier;
    // No result is kept as an empty string. The compiler's answers below use the same value for
    // anything that is not a string, so two misses compare equal.
    ours.push_back(got ? got->string() : "");
    pairs.push_back({(root / c.from).string(), c.specifier});
  }

  const fs::path input = dir / "pairs.json";
  test::write_file(input, pairs.dump());
  // One node process answers the whole table and prints a JSON array. If node cannot be started or
  // the script fails, the test stops here and shows the process's error.
  auto out = process::run("node", {std::string(::qor::test::unit_test_dir()) + "/callgraph/ts_resolve_oracle.js",
                                   ::qor::test::tools_node_modules(), input.string()});
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message);
  auto answers = nlohmann::json::parse(out->out);
  // This has to stop the test. Indexing a non-const JSON array past its end fills it with nulls,
  // so a short reply would read as "nothing found" and pass for the rows that expect none.
  ASSERT_EQ(answers.size(), kImportCases.size());
  for (std::size_t i = 0; i < kImportCases.size(); ++i) {
    const ImportCase& c = kImportCases[i];
    if (c.unlike_tsc) continue;
    std::string theirs = answers[i].is_string() ? answers[i].get<std::string>() : "";
    // The word put in here is not the empty string, so a compiler answer inside node_modules never
    // counts as agreement with a miss of ours.
    if (theirs.find("/node_modules/") != std::string::npos) theirs = "node_modules";
    EXPECT_EQ(ours[i], theirs) << c.label << ": " << c.specifier;
  }
}

TEST(ResolveJsImport, AbsoluteSpecifierOfAnExistingFileGivesNothing) {
  TempDir dir;
  // The file exists, so the empty result comes from the form of the specifier. The table's "/a.ts"
  // points at the root of the file system and cannot show that.
  test::write_file(dir / "a.ts", "");
  EXPECT_FALSE(callgraph::resolve_js_import(dir.path(), (dir / "a.ts").string()));
}

// One probe scope over every row, each asked twice: what the scope remembers from one row or one
// ask never changes another's answer.
TEST(ResolveJsImport, TableGivesTheSameAnswersInsideOneProbeScope) {
  TempDir dir;
  // Every tree is finished before the scope opens, since a scope goes on answering from what it
  // saw first and would miss files made later.
  for (const ImportCase& c : kImportCases) {
    make_tree(dir / c.label, c.files);
    fs::create_directories(dir / c.label / c.from);
  }
  // The workspace cache belongs to the whole process. Clearing it makes round 0 work out the
  // package answers inside this scope, and round 1 then asks with those answers already stored.
  callgraph::WorkspacePackageCache::instance().clear();
  callgraph::ProbeCache probes;
  callgraph::ProbeScope scope(probes);
  for (int round = 0; round < 2; ++round) {
    for (const ImportCase& c : kImportCases) {
      SCOPED_TRACE(c.label);
      const fs::path root = dir / c.label;
      EXPECT_EQ(rel_or_none(root, callgraph::resolve_js_import(root / c.from, c.specifier)),
                c.expected ? c.expected : "(none)")
          << c.specifier << " round " << round;
    }
  }
}

// A probe scope keeps what the file system said for its run only: a file created during the run
// stays unseen inside it, and the next run, or a resolution outside any scope, sees it.
TEST(ResolveJsImport, ProbeScopeAnswersLastOneRunOnly) {
  TempDir dir;
  // The alias leads to "lib/", which does not exist yet, so the first run meets a missing
  // directory as well as a missing file.
  make_tree(dir.path(), {"src/a.ts", R"(tsconfig.json={"compilerOptions":{"paths":{"@/*":["./lib/*"]}}})"});
  const fs::path from = dir / "src";
  {
    callgraph::ProbeCache probes;
    callgraph::ProbeScope scope(probes);
    // These two misses have to come before the files are made: they are what the scope remembers
    // and repeats below.
    EXPECT_FALSE(callgraph::resolve_js_import(from, "./util"));
    EXPECT_FALSE(callgraph::resolve_js_import(from, "@/log"));
    make_tree(dir.path(), {"src/util.ts", "lib/log.ts"});
    EXPECT_FALSE(callgraph::resolve_js_import(from, "./util"));
    EXPECT_FALSE(callgraph::resolve_js_import(from, "@/log"));
  }
  // No scope is open here, so the file system is asked directly and the new file is found.
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(from, "./util")), "src/util.ts");
  {
    // A new run means a new ProbeCache with its own scope; nothing of the first run's answers is
    // carried over.
    callgraph::ProbeCache probes;
    callgraph::ProbeScope scope(probes);
    EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(from, "./util")), "src/util.ts");
    EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(from, "@/log")), "lib/log.ts");
    // An edited manifest is read again by the next run, not by this one.
    test::write_file(dir / "tsconfig.json", R"({"compilerOptions":{"paths":{"@/*":["./src/*"]}}})");
    // The manifest was already read for "@/log", so "@/a" still leads to lib/a.ts, which does not
    // exist. With the edited mapping it would be src/a.ts, the answer the next run gives.
    EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(from, "@/a")), "(none)");
  }
  callgraph::ProbeCache probes;
  callgraph::ProbeScope scope(probes);
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(from, "@/a")), "src/a.ts");
}

// Every package of a workspace is learnt from one walk; names asked later get the same answers as
// a walk per name would give, the first package of a name winning.
TEST(ResolveJsImport, OneWorkspaceWalkAnswersEveryName) {
  TempDir dir;
  make_tree(dir.path(), {kWorkspace, R"(packages/a/package.json={"name":"a"})", "packages/a/index.ts",
                         R"(packages/b/package.json={"name":"b"})", "packages/b/src/index.ts",
                         R"(packages/c/package.json={"name":"a"})", "packages/c/index.ts"});
  // Without this, answers left by other tests in the process could stand in for the walk that the
  // first question is meant to start.
  callgraph::WorkspacePackageCache::instance().clear();
  // The manifest of b names no entry file, so the answer comes from probing for an index, here the
  // one under src/.
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(dir.path(), "b")), "packages/b/src/index.ts");
  // Both packages/a and packages/c declare the name "a"; the one in the directory that sorts first
  // is taken.
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(dir.path(), "a")), "packages/a/index.ts");
  // Packages are known by the name in their manifest, not by their directory: packages/c calls
  // itself "a", so nobody is called "c".
  EXPECT_FALSE(callgraph::resolve_js_import(dir.path(), "c"));
  // A package added after the walk is found by the next walk, which its name's miss starts.
  make_tree(dir.path(), {R"(packages/d/package.json={"name":"d"})", "packages/d/index.ts"});
  // "d" was not asked for before its package existed, so no stored miss stands in the way. The
  // next test shows the other case.
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(dir.path(), "d")), "packages/d/index.ts");
}

// A miss is cached: a package created later stays unresolved until the caches are cleared.
TEST(ResolveJsImport, WorkspaceMissIsCachedUntilCleared) {
  TempDir dir;
  make_tree(dir.path(), {kWorkspace, "packages/"});
  // This question stores the miss. No probe scope is open in this test, so it is the workspace
  // cache that keeps the old answer after the package appears.
  EXPECT_FALSE(callgraph::resolve_js_import(dir.path(), "late"));
  make_tree(dir.path(), {R"(packages/late/package.json={"name":"late"})", "packages/late/index.ts"});
  EXPECT_FALSE(callgraph::resolve_js_import(dir.path(), "late"));
  callgraph::WorkspacePackageCache::instance().clear();
  EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(dir.path(), "late")), "packages/late/index.ts");
}

// Two packages of one name: the first in byte order of the directory names wins, whatever order
// they were created in.
TEST(ResolveJsImport, DuplicateWorkspaceNamesResolveAlikeOnTreesBuiltInEitherOrder) {
  const char* a = R"(packages/a/package.json={"name":"dup"})";
  const char* b = R"(packages/b/package.json={"name":"dup"})";
  for (auto order : {std::vector<const char*>{a, b}, std::vector<const char*>{b, a}}) {
    TempDir dir;
    make_tree(dir.path(), {kWorkspace, "packages/b/index.ts", "packages/a/index.ts"});
    // Only the manifests are written in the order under test; the index files are there already.
    // Neither manifest names an entry file, so the index.ts that comes back tells which package
    // won.
    for (const char* m : order) make_tree(dir.path(), {m});
    EXPECT_EQ(rel_or_none(dir.path(), callgraph::resolve_js_import(dir.path(), "dup")), "packages/a/index.ts");
  }
}

TEST(ResolveJsImport, ResolvesWhileAnotherThreadClears) {
  TempDir dir;
  make_tree(dir.path(), {kWorkspace, R"(packages/p/package.json={"name":"p","exports":{"./*":"./dist/*.js"}})",
                         "packages/p/src/a.ts", R"(packages/q/package.json={"name":"q"})", "packages/q/index.js"});
  // The workers compare whole paths, and a package's file comes back in canonical form, so the
  // expected paths are made canonical too, before any thread starts.
  const fs::path a = fs::canonical(dir / "packages/p/src/a.ts");
  const fs::path q = fs::canonical(dir / "packages/q/index.js");
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // Each pass asks for a subpath that goes from dist/ to src/, a plain index file and a
          // name that does not exist, so hits and misses both run against the clears. An empty
          // result differs from any path and is counted as wrong.
          if (callgraph::resolve_js_import(dir.path(), "p/a") != a) ++wrong;
          if (callgraph::resolve_js_import(dir.path(), "q") != q) ++wrong;
          if (callgraph::resolve_js_import(dir.path(), "nope")) ++wrong;
        }
      });
    }
    std::jthread clearer([&] {
      while (!done.load()) callgraph::WorkspacePackageCache::instance().clear();
    });
    // The order matters: the workers are joined while the clearer still runs, and only then is
    // done set. The clearer is joined when the block ends, and without the flag that join would
    // never return.
    for (int t = 0; t < 4; ++t) threads[t].join();
    done = true;
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A cache whose writer failed half-way is bypassed from then on and left as it is by clear.
TEST(ResolveJsImport, FailedCacheIsBypassed) {
  // A cache of its own is used because a failure is permanent: failing the shared instance would
  // switch caching off for the rest of the process.
  callgraph::WorkspacePackageCache cache;
  const callgraph::WorkspacePackageCache::Key key{"/w", "p"};
  cache.store(key, fs::path("/w/p"));
  ASSERT_TRUE(cache.lookup(key));
  // The writer empties the entries and then throws, which leaves them half changed. The exception
  // must not leave update_exclusive, or the test would end here.
  cache.update_exclusive([](auto& entries) {
    entries.clear();
    throw std::runtime_error("half-way");
  });
  EXPECT_TRUE(cache.failed());
  cache.store(key, fs::path("/w/p"));
  EXPECT_FALSE(cache.lookup(key));
}

TEST(ResolveJsImport, PnpmWorkspaceLines) {
  TempDir dir;
  // The text mixes CRLF with LF, both quote styles, a tab indent, a trailing comment and a dash
  // with nothing after it. The key "catalog:" ends the list, so "not/this" is not taken, and the
  // second "packages:" in flow form adds nothing.
  make_tree(dir.path(), {"pnpm-workspace.yaml=# top\r\npackages:\r\n  - \"apps/*\"\r\n\t- '!apps/old'  # gone\r\n"
                         "  -\r\ncatalog:\n  - not/this\npackages: [flow/*]\n"});
  EXPECT_EQ(callgraph::pnpm_workspace_packages(dir.path()), (std::vector<std::string>{"apps/*", "!apps/old"}));
}

TEST(ResolveJsImport, GlobsSkipBadPatternsAndStarCrossesSlashes) {
  // "[bad" has an unclosed bracket and is dropped by itself; the patterns before and after it
  // still work.
  auto set = callgraph::build_glob_set({"packages/*", "[bad", "a/{x,y}"});
  EXPECT_TRUE(set.matches("packages/a/b"));
  EXPECT_TRUE(set.matches("a/y"));
  EXPECT_FALSE(set.matches("a/z"));
  // A dropped pattern is not kept as literal text either, so it does not match its own spelling. A
  // set without patterns matches nothing, not even an empty path.
  EXPECT_FALSE(callgraph::build_glob_set({"[bad"}).matches("[bad"));
  EXPECT_FALSE(callgraph::build_glob_set({}).matches(""));
}

// Generated manifests can nest far deeper than any stack: condition lookup must not recurse.
TEST(ResolveJsImport, DeeplyNestedExportsCostNoStack) {
  // At depth 2 the text would be {"import":{"import":"./x.js"}}; here the lookup has to step
  // through 100000 such objects to reach the string.
  std::string text;
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) text += R"({"import":)";
  text += R"("./x.js")";
  for (int i = 0; i < depth; ++i) text += '}';
  auto value = nlohmann::json::parse(text);
  EXPECT_EQ(callgraph::resolve_export_condition(value), "./x.js");
}

TEST(FileFreshness, ComparesSizeTimeAndContent) {
  using Kind = parser::FileFreshness::Kind;
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "abc");
  auto source = parser::read_source_file(path);
  ASSERT_TRUE(source);
  // This stamp of the three bytes "abc" is the baseline for every check below and is never
  // renewed, so each result tells how far the file has moved from its first state.
  const parser::FileStamp stamp = source->stamp;
  auto check = [&](const parser::FileStamp& s, bool force) {
    return parser::check_file_freshness(path, s, force).kind;
  };

  EXPECT_EQ(check(stamp, false), Kind::Unchanged);
  EXPECT_EQ(check(stamp, true), Kind::Unchanged);
  parser::FileStamp unhashed = stamp;
  unhashed.content_hash = {};
  EXPECT_EQ(check(unhashed, false), Kind::Unchanged);
  EXPECT_EQ(check(unhashed, true), Kind::Changed);  // nothing to compare the content with

  // Only the time moves and the bytes stay, so the content hash still matches and the result is
  // Touched. It carries the file's present time and size.
  parser::test::set_mtime(path, {stamp.mtime.sec + 10, 3});
  auto touched = parser::check_file_freshness(path, stamp, false);
  EXPECT_EQ(touched.kind, Kind::Touched);
  EXPECT_EQ(touched.mtime, (parser::Mtime{stamp.mtime.sec + 10, 3}));
  EXPECT_EQ(touched.size, 3u);

  test::write_file(path, "abd");  // same size, other bytes
  // Writing the file gave it a new time; putting the old one back leaves the content as the only
  // difference.
  parser::test::set_mtime(path, stamp.mtime);
  EXPECT_EQ(check(stamp, false), Kind::Unchanged);  // size and time alone decide without the flag
  EXPECT_EQ(check(stamp, true), Kind::Changed);
  // Once the time differs, the content is compared even without the flag, and "abd" is not "abc".
  parser::test::set_mtime(path, {stamp.mtime.sec + 20, 0});
  EXPECT_EQ(check(stamp, false), Kind::Changed);

  // Four bytes against the stamp's three: the size now differs as well.
  test::write_file(path, "abcd");
  EXPECT_EQ(check(stamp, false), Kind::Changed);
  fs::remove(path);
  EXPECT_EQ(check(stamp, false), Kind::Missing);
}

}  // namespace
}  // namespace qor
