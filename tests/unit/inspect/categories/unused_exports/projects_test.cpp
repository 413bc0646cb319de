// The unused-exports scan over two real project shapes: a Next.js-style app that imports through
// tsconfig "paths" aliases, and an npm workspace monorepo whose packages import each other by
// name through the links in the root's node_modules. Only the exports nobody imports are reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "callgraph/entry_points.h"
#include "inspect/categories/unused_exports/scan.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"
#include "test_paths.h"

namespace qor::inspect::scanners::unused_exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_tree;
using test::TempDir;

// A copy of the fixture project `name`, so that links and node_modules can be added to it.
fs::path copy_fixture(const TempDir& dir, const char* name) {
  const fs::path root = dir / name;
  fs::copy(fs::path(test::fixtures_dir()) / "unused_exports" / name, root, fs::copy_options::recursive);
  return root;
}

json scan_project(const fs::path& root) {
  manager::Tier2Job job;
  job.project_root = root;
  job.files = callgraph::walk_project_files(root);
  job.category = manager::InspectCategory::UnusedExports;
  job.key.category = job.category;
  worker_pool::WorkerPool pool(2, "ue-proj-");
  manager::CategoryOutcome outcome = scan(job, pool);
  EXPECT_TRUE(outcome.result);
  return outcome.result ? outcome.result->report : json();
}

std::vector<std::string> reported(const json& report) {
  std::vector<std::string> out;
  for (const json& i : report["items"]) out.push_back(i["file"].get<std::string>() + ":" + i["symbol"].get<std::string>());
  for (const json& i : report["uncertain_items"]) {
    out.push_back("uncertain " + i["file"].get<std::string>() + ":" + i["symbol"].get<std::string>());
  }
  return out;
}

TEST(UnusedExportsProjects, AliasAppReportsOnlyWhatNobodyImports) {
  TempDir dir;
  const fs::path root = copy_fixture(dir, "alias_app");
  // An installed package with "main" and conditional "exports": imports of it name no project file.
  make_tree(root / "node_modules/fancy-charts",
            {R"(package.json={"name":"fancy-charts","main":"dist/index.js",)"
             R"("exports":{".":{"import":"./dist/esm/index.js","require":"./dist/index.js"}}})",
             "dist/index.js=exports.Chart = function Chart() {};\n", "dist/esm/index.js=export function Chart() {}\n"});
  const json report = scan_project(root);
  EXPECT_EQ(reported(report),
            (std::vector<std::string>{"src/app/page.tsx:default", "src/lib/format.ts:unusedFormat",
                                      "src/lib/utils.ts:unusedHelper", "src/types/theme.ts:Palette"}));
  // JSON has no definitions: it is not named as a language left out.
  EXPECT_EQ(report["languages_skipped"], json::array());
}

TEST(UnusedExportsProjects, WorkspaceMonorepoFollowsPackageLinks) {
  TempDir dir;
  const fs::path root = copy_fixture(dir, "workspace_monorepo");
  // What an install leaves: node_modules/@mono/<name> links to each workspace package.
  fs::create_directories(root / "node_modules/@mono");
  for (const char* name : {"core", "utils", "app"}) {
    fs::create_directory_symlink(root / "packages" / name, root / "node_modules/@mono" / name);
  }
  const json report = scan_project(root);
  EXPECT_EQ(reported(report), (std::vector<std::string>{"packages/core/src/parser.ts:PARSER_VERSION",
                                                        "packages/utils/src/strings.ts:unusedPad"}));
}

// A package that ships declaration files beside its JavaScript, in the shape of a published
// library: the declaration files name their modules by the shipped names (./types.js), the
// "types" conditions, the declaration file beside the JavaScript entry and the files a subpath
// pattern exports are public, and what nothing imports is reported in either kind of file.
TEST(UnusedExportsProjects, DeclarationFilesAreJudgedLikeTheCodeTheyDescribe) {
  TempDir dir;
  const fs::path root = copy_fixture(dir, "declaration_package");
  EXPECT_EQ(reported(scan_project(root)),
            (std::vector<std::string>{"orphan.d.ts:lost", "util.d.ts:internalOnly", "util.js:internalOnly",
                                      "uncertain types.d.ts:Box", "uncertain types.d.ts:make",
                                      "uncertain types.d.ts:Shape", "uncertain types.js:Box",
                                      "uncertain types.js:make"}));
}

}  // namespace
}  // namespace qor::inspect::scanners::unused_exports
