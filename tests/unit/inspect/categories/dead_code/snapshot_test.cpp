// The dead-code call-graph snapshot of real projects on disk: the file limit and its log line,
// export records with their kinds and lines, call targets as the scanner reads them back, the
// entry files, and files that cannot be built.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace snapshot_test {
namespace {

namespace fs = std::filesystem;
using ::qor::test::LogCapture;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

// Sets QOR_SETTLE_BENCH_LOG (or removes it) for one test, and puts the old state back.
class BenchVariable {
 public:
  explicit BenchVariable(bool set) {
    // The value is copied into a string before the change below, because the pointer from getenv
    // may no longer be valid once setenv or unsetenv has run.
    if (const char* old = ::getenv(kName)) old_ = old;
    if (set) {
      ::setenv(kName, "1", 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // A failed ASSERT returns from the test body, which still runs this destructor, so the
  // process-wide environment does not leak into the next test.
  ~BenchVariable() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QOR_SETTLE_BENCH_LOG";
  // Empty optional means the variable was absent. A variable that was set to an empty string is
  // held as "" and goes back as set, not removed.
  std::optional<std::string> old_;
};

// Removes one trailing newline per captured line, so that tests can compare against the plain
// message text.
std::vector<std::string> logged() {
  std::vector<std::string> out = LogCapture::lines();
  for (std::string& line : out) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return out;
}

TEST(DeadCodeSnapshot, BuildsUpToTheLimitAndSkipsBeyondIt) {
  TempDir dir;
  // Resolved first because expected paths are built from this root and compared as text; a temp
  // directory reached through a symlink could otherwise have two spellings.
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {"a.ts=export const a = 1;\n", "b.ts=export const b = 2;\n", "c.py=def c():\n    pass\n",
                   "notes.txt=not source\n"});
  // Removed explicitly so that the empty-log check below also holds when the surrounding
  // environment has the variable set.
  const BenchVariable unset(false);
  const LogCapture capture("info");
  // The limit is inclusive: two .ts files and one .py file make 3, and 3 does not exceed 3.
  // notes.txt is not counted.
  auto snapshot = build_callgraph_snapshot(root, 3);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->files.size(), 3u);
  // Without the settle-bench variable a build writes nothing.
  EXPECT_EQ(logged(), std::vector<std::string>{});

  // Same tree, one lower limit: 3 > 2, so no snapshot comes back. The first build logged nothing,
  // so this message must be the only line in the capture.
  EXPECT_FALSE(build_callgraph_snapshot(root, 2));
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "[qor] tier2 dead_code: skipping callgraph snapshot — 3 files exceeds max_callgraph_files=2; "
                          "reporting dead_code as callgraph_unavailable (raise lsp.max_callgraph_files or scope the "
                          "repo)"});
}

// Kind is part of the key because one symbol can have several records in a file, as Printer does
// below. The result points into s.exports, so it must not outlive the snapshot; no match gives
// nullptr.
const SnapshotExport* find_export(const DeadCodeSnapshot& s, std::string_view file, std::string_view symbol,
                                  std::string_view kind) {
  for (const SnapshotExport& e : s.exports) {
    if (e.file == file && e.symbol == symbol && e.kind == kind) return &e;
  }
  return nullptr;
}

// Sorted so that expectations do not depend on recording order. Duplicates stay in, so a call
// recorded twice makes the comparison fail.
std::vector<std::string> targets_of(const DeadCodeSnapshot& s, std::string_view file, std::string_view caller) {
  std::vector<std::string> out;
  for (const SnapshotCall& c : s.outbound_calls) {
    if (c.file == file && c.caller == caller) out.push_back(c.target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeadCodeSnapshot, RecordsExportsCallsAndEntryFiles) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_tree(root, {
                      R"(package.json={"name": "p", "main": "src/index.ts", "bin": {"p": "src/cli.ts"}})",
                      "src/index.ts=export { format } from './util';\n",
                      "src/cli.ts=import { format } from './util';\nformat(1);\n",
                      "src/util.ts=export function format(x: number): string {\n  return String(x);\n}\n"
                      "export interface Options {\n  width: number;\n}\n"
                      "export default class Printer {\n  print(): void {}\n}\n",
                      "src/Tools.java=public class Tools {\n\n  public static void assist() {}\n}\n",
                      "src/app.ts=import * as u from './util';\nimport { format } from './util';\n"
                      "function helper(): void {}\n"
                      "export function run(obj: any): void {\n  format(2);\n  u.format(3);\n  helper();\n"
                      "  obj.save();\n  obj?.load();\n  missing();\n}\n",
                  });
  // Not UTF-8: listed and possibly an entry point, but never built.
  ::qor::test::write_file(root / "src/broken.ts", std::string("export const x = '\xff\xfe';\n"));
  const BenchVariable set(true);
  const LogCapture capture("info");
  auto snapshot = build_callgraph_snapshot(root, 100);
  ASSERT_TRUE(snapshot);
  const DeadCodeSnapshot& s = *snapshot;
  const std::string src = (root / "src").native();

    // package.json is a source file of the project list, and builds with nothing in it.
  ASSERT_EQ(s.files.size(), 7u);
  // The broken file counts among the 7 listed files but contributes no export, which is why the
  // end line of the log below says built_files=6.
  EXPECT_TRUE(std::find(s.files.begin(), s.files.end(), src + "/broken.ts") != s.files.end());
  for (const SnapshotExport& e : s.exports) EXPECT_NE(e.file, src + "/broken.ts");

  struct Expected {
    std::string file, symbol, kind;
    std::uint32_t line;
  };
  const std::vector<Expected> exports = {
      {"util.ts", "format", "function", 1},
      {"util.ts", "Options", "interface", 4},
      {"util.ts", "Printer", "class", 7},
      {"util.ts", "Printer", "default_export", 7},
      {"app.ts", "run", "function", 4},
  };
  // Checks presence only: an export record that is not in the table does not fail the test.
  for (const Expected& e : exports) {
    const SnapshotExport* found = find_export(s, src + "/" + e.file, e.symbol, e.kind);
    ASSERT_TRUE(found) << e.file << " " << e.symbol << " " << e.kind;
    EXPECT_EQ(found->line, e.line) << e.symbol;
  }
  // A Java method is exported under its plain name while its symbol is Tools::assist: no symbol
  // has that name, so it is "unknown" at line 1.
  ASSERT_TRUE(find_export(s, src + "/Tools.java", "Tools", "class"));
  const SnapshotExport* assist = find_export(s, src + "/Tools.java", "assist", "unknown");
  ASSERT_TRUE(assist);
  EXPECT_EQ(assist->line, 1u);

  const std::string us(1, kCalleeSeparator);
  // A resolved call gives file::symbol, an unresolved one its bare name. A call through a receiver
  // adds the separator and the callee as written, so format(2) and u.format(3) share a symbol but
  // differ as targets. The list must stay in sorted order to match targets_of.
  EXPECT_EQ(targets_of(s, src + "/app.ts", "run"), (std::vector<std::string>{
                                                       src + "/app.ts::helper",
                                                       src + "/util.ts::format",
                                                       src + "/util.ts::format" + us + "u.format",
                                                       "load" + us + "obj?.load",
                                                       "missing",
                                                       "save" + us + "obj.save",
                                                   }));
  // format(1) stands outside any function, so its caller is the "<top-level>" placeholder.
  EXPECT_EQ(targets_of(s, src + "/cli.ts", "<top-level>"), std::vector<std::string>{src + "/util.ts::format"});

  // Both "main" and "bin" from package.json are entry points, but only the "main" file is a
  // library entry.
  EXPECT_EQ(s.entry_points, (std::set<fs::path>{src + "/cli.ts", src + "/index.ts"}));
  EXPECT_EQ(s.library_entry_files, (std::set<fs::path>{src + "/index.ts"}));

  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[qor] settle bench: tier2_callgraph_snapshot_start files=7");
  // Only the prefix is compared, since the milliseconds vary per run. The export and call counts
  // come from the snapshot itself, so the log has to agree with the data.
  EXPECT_TRUE(lines[1].starts_with(fmt::format(
      "[qor] settle bench: tier2_callgraph_snapshot_end files=7 built_files=6 exported_symbols={} outbound_calls={} "
      "entry_points=2 ms=",
      s.exports.size(), s.outbound_calls.size())))
      << lines[1];
}

TEST(DeadCodeSnapshot, CalleeSuffixRule) {
  struct Case {
    std::string_view callee, short_name;
    bool suffix;
  };
  // True exactly where the callee ends in a dot plus the short name, with spaces significant and
  // an empty name allowed: "a." passes. "Foo::new" has no dot, "a.b()" ends in parentheses, and
  // "a.b" would need ".a.b".
  const std::vector<Case> cases = {
      {"obj.save", "save", true},    {"a?.b", "b", true},         {"a.b.c", "c", true},
      {" obj.save ", "save ", true}, {"a.?.b", "b", true},        {"save", "save", false},
      {"a.", "", true},              {"obj.save", "load", false}, {"Foo::new", "new", false},
      {"a.b", "a.b", false},         {"a.b()", "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(takes_callee_suffix(c.callee, c.short_name), c.suffix) << c.callee;
}

TEST(DeadCodeSnapshot, LexicalFallbackForPathsThatDoNotResolve) {
  struct Case {
    std::string path, rebuilt;
  };
  // Repeated slashes, inner "." parts and a trailing slash go; a leading "." and every ".." stay.
  // Dropping "src/.." by text could name another directory if src were a symlink, so
  // std::filesystem's lexically_normal, which gives "/gone/b.ts", is no substitute.
  const std::vector<Case> cases = {
      {"/gone//src/./a.ts", "/gone/src/a.ts"},
      {"/gone/src/../b.ts", "/gone/src/../b.ts"},
      {"/gone/dir/", "/gone/dir"},
      {"./x/./y", "./x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexically_rebuilt(c.path), c.rebuilt) << c.path;
}

}  // namespace
}  // namespace snapshot_test
}  // namespace qor::inspect::manager
