// Where relative JavaScript and TypeScript module specifiers lead (extension and index probing,
// source files before emitted ones), what never resolves, and the freshness check that compares a
// file with a stamp stored earlier.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callgraph/resolve_js_import.h"
#include "parser_test_support.h"
#include "semantic_index/freshness.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct ImportCase {
  const char* label;
  std::vector<const char*> files;  // under the project; "dir/" makes a directory
  const char* from;                // importing directory, relative
  const char* specifier;
  const char* expected;  // relative file, or null for none
};

class ResolveJsImport : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ResolveJsImport, Resolves) {
  const ImportCase& c = GetParam();
  TempDir dir;
  for (const char* f : c.files) {
    std::string name = f;
    if (name.ends_with("/")) {
      fs::create_directories(dir / name);
    } else {
      fs::create_directories((dir / name).parent_path());
      test::write_file(dir / name, "export {};\n");
    }
  }
  auto got = callgraph::resolve_js_import(dir / c.from, c.specifier);
  if (!c.expected) {
    EXPECT_FALSE(got) << got->string();
  } else {
    ASSERT_TRUE(got) << c.specifier;
    EXPECT_EQ(*got, fs::canonical(dir / c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callgraph, ResolveJsImport,
    ::testing::Values(
        ImportCase{"emitted_js_finds_ts", {"src/util.ts"}, "src", "./util.js", "src/util.ts"},
        ImportCase{"file_before_index", {"src/util.ts", "src/util/index.ts"}, "src", "./util", "src/util.ts"},
        ImportCase{"exact_file_first", {"src/util.js", "src/util.ts"}, "src", "./util.js", "src/util.js"},
        ImportCase{"index_ts_before_js", {"src/dir/index.js", "src/dir/index.ts"}, "src", "./dir", "src/dir/index.ts"},
        ImportCase{"dot_probes_sibling_file", {"lib.ts", "lib/index.ts"}, "lib", ".", "lib.ts"},
        ImportCase{"dot_falls_back_to_index", {"lib/index.tsx"}, "lib", ".", "lib/index.tsx"},
        ImportCase{"parent_directory", {"a/x.mts", "b/"}, "b", "../a/x", "a/x.mts"},
        ImportCase{"extension_order", {"m.cjs", "m.jsx"}, ".", "./m", "m.jsx"},
        ImportCase{"last_dot_only", {"a.ts", "a.b.ts"}, ".", "./a.b", "a.ts"},
        ImportCase{"directory_without_index", {"empty/"}, ".", "./empty", nullptr},
        ImportCase{"missing", {"a.ts"}, ".", "./b", nullptr},
        ImportCase{"absolute_never", {"a.ts"}, ".", "/a.ts", nullptr},
        ImportCase{"bare_not_yet", {"node_modules/pkg/index.js"}, ".", "pkg", nullptr},
        ImportCase{"empty", {"index.ts"}, ".", "", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResolveJsImport, AbsoluteSpecifierOfAnExistingFileGivesNothing) {
  TempDir dir;
  test::write_file(dir / "a.ts", "");
  EXPECT_FALSE(callgraph::resolve_js_import(dir.path(), (dir / "a.ts").string()));
}

TEST(FileFreshness, ComparesSizeTimeAndContent) {
  using Kind = semantic_index::FileFreshness::Kind;
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "abc");
  auto source = parser::read_source_file(path);
  ASSERT_TRUE(source);
  const parser::FileStamp stamp = source->stamp;
  auto check = [&](const parser::FileStamp& s, bool force) { return semantic_index::check_file_freshness(path, s, force).kind; };

  EXPECT_EQ(check(stamp, false), Kind::Unchanged);
  EXPECT_EQ(check(stamp, true), Kind::Unchanged);
  parser::FileStamp unhashed = stamp;
  unhashed.content_hash = {};
  EXPECT_EQ(check(unhashed, false), Kind::Unchanged);
  EXPECT_EQ(check(unhashed, true), Kind::Changed);  // nothing to compare the content with

  parser::test::set_mtime(path, {stamp.mtime.sec + 10, 3});
  auto touched = semantic_index::check_file_freshness(path, stamp, false);
  EXPECT_EQ(touched.kind, Kind::Touched);
  EXPECT_EQ(touched.mtime, (parser::Mtime{stamp.mtime.sec + 10, 3}));
  EXPECT_EQ(touched.size, 3u);

  test::write_file(path, "abd");  // same size, other bytes
  parser::test::set_mtime(path, stamp.mtime);
  EXPECT_EQ(check(stamp, false), Kind::Unchanged);  // size and time alone decide without the flag
  EXPECT_EQ(check(stamp, true), Kind::Changed);
  parser::test::set_mtime(path, {stamp.mtime.sec + 20, 0});
  EXPECT_EQ(check(stamp, false), Kind::Changed);

  test::write_file(path, "abcd");
  EXPECT_EQ(check(stamp, false), Kind::Changed);
  fs::remove(path);
  EXPECT_EQ(check(stamp, false), Kind::Missing);
}

}  // namespace
}  // namespace qor
