// Module resolution of the unused-exports scanner: relative probing inside the root, packages in
// the root's node_modules through "main" and "exports", and the fallback that finds the project
// files behind tsconfig aliases and workspace links.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/categories/unused_exports/resolve.h"
#include "storage_test_support.h"

namespace qor::inspect::scanners::unused_exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_tree;
using test::TempDir;

std::optional<fs::path> resolve(const fs::path& root, std::string_view specifier, std::string_view from) {
  return resolve_module(specifier, root / fs::path(std::string(from)), root);
}

TEST(UnusedExportsResolve, BuiltinsAndRelativeSpecifiers) {
  TempDir dir;
  const fs::path root = dir / "p";
  make_tree(root, {"src/app.ts", "src/util.ts", "src/app/main.ts", "src/main.ts", "src/styles.css",
                   "src/only.ts", "src/both.js", "src/both.ts", "src/sheet.ts", "node_modules/node/package.json={\"main\":\"i.js\"}",
                   "node_modules/node/i.js"});
  make_tree(dir.path(), {"outside.ts"});
  struct Case {
    const char* specifier;
    const char* from;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"node:fs", "src/app.ts", std::nullopt},
      {"node:path/posix", "src/app.ts", std::nullopt},
      // Four bytes: a package name like any other.
      {"node", "src/app.ts", root / "node_modules/node/i.js"},
      {"./only.js", "src/app.ts", root / "src/only.ts"},
      {"./both.js", "src/app.ts", root / "src/both.js"},
      {"./styles.css", "src/app.ts", root / "src/styles.css"},
      // Another extension is part of the name: no .ts is tried for it.
      {"./sheet.css", "src/app.ts", std::nullopt},
      {"../util", "src/app/main.ts", root / "src/util.ts"},
      {"./lib/../util", "src/main.ts", root / "src/util.ts"},
      {"./app/../util.ts", "src/main.ts", root / "src/util.ts"},
      {"../../outside.ts", "src/main.ts", std::nullopt},
      {"./missing", "src/main.ts", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(root, c.specifier, c.from), c.expected) << c.specifier;
}

TEST(UnusedExportsResolve, ProbeOrderFromThePathToTheLastIndexFile) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::vector<std::string> order = {
      "src/util",           "src/util.ts",        "src/util.tsx",       "src/util.js",        "src/util.jsx",
      "src/util.mts",       "src/util.cts",       "src/util.mjs",       "src/util.cjs",       "src/util/index.ts",
      "src/util/index.tsx", "src/util/index.js",  "src/util/index.jsx", "src/util/index.mts", "src/util/index.cts",
      "src/util/index.mjs", "src/util/index.cjs"};
  // A plain file named util and a directory named util cannot both exist: the file goes first.
  make_tree(root, {"src/app.ts"});
  make_tree(root, std::vector<std::string>(order.begin() + 1, order.end()));
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_EQ(resolve(root, "./util", "src/app.ts"), root / order[i]) << i;
    fs::remove(root / order[i]);
  }
  EXPECT_EQ(resolve(root, "./util", "src/app.ts"), std::nullopt);
  fs::remove_all(root / "src/util");
  make_tree(root, {"src/util", "src/util.ts"});
  EXPECT_EQ(resolve(root, "./util", "src/app.ts"), root / "src/util");

  EXPECT_EQ(probe_candidates("/p/a").size(), 17u);
  EXPECT_EQ(probe_candidates("/p/a.js")[1], fs::path("/p/a.ts"));
  EXPECT_EQ(probe_candidates("/p/user.service").size(), 9u);
  EXPECT_EQ(probe_candidates("/p/user.service")[1], fs::path("/p/user.service/index.ts"));
}

TEST(UnusedExportsResolve, PackagesInTheRootsNodeModules) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path nm = root / "node_modules";
  make_tree(nm, {
                    "pkg/package.json={\"main\":\"lib/index.js\"}", "pkg/lib/index.js",
                    R"(cond/package.json={"exports":{"require":"./cjs/index.js","import":"./esm/index.js"}})",
                    "cond/cjs/index.js", "cond/esm/index.js",
                    R"(both/package.json={"main":"./a.js","exports":"./b.js"})", "both/a.js", "both/b.js",
                    R"(dots/package.json={"main":"./dist/../lib/x.js"})", "dots/lib/x.js",
                    R"(url/package.json={"main":"https://cdn/x.js","exports":["node:fs","/ok.js"]})", "url/ok.js",
                    R"(bare/package.json={"name":"bare"})", "bare/index.js",
                    "broken/package.json={", "broken/index.js",
                    R"(@scope/pkg/package.json={"main":"main.js"})", "@scope/pkg/main.js",
                    R"(@scope/package.json={"main":"x.js"})", "@scope/x.js",
                });
  struct Case {
    const char* specifier;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"pkg", nm / "pkg/lib/index.js"},
      // A subpath reads the package's own entry.
      {"pkg/deep/path", nm / "pkg/lib/index.js"},
      // Key order: "import" before "require".
      {"cond", nm / "cond/esm/index.js"},
      {"both", nm / "both/a.js"},
      {"dots", nm / "dots/lib/x.js"},
      {"url", nm / "url/ok.js"},
      {"bare", std::nullopt},
      {"broken", std::nullopt},
      {"absent", std::nullopt},
      {"@scope/pkg", nm / "@scope/pkg/main.js"},
      {"@scope/pkg/sub", nm / "@scope/pkg/main.js"},
      {"@scope", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(root, c.specifier, "src/a.ts"), c.expected) << c.specifier;
  // Packages are looked up in the root's node_modules only.
  make_tree(root, {"src/node_modules/near/package.json={\"main\":\"i.js\"}", "src/node_modules/near/i.js"});
  EXPECT_EQ(resolve(root, "near", "src/a.ts"), std::nullopt);

  // Once the two entries are gone, the next existing one wins.
  fs::remove(nm / "cond/esm/index.js");
  EXPECT_EQ(resolve(root, "cond", "src/a.ts"), nm / "cond/cjs/index.js");
}

TEST(UnusedExportsResolve, EntryStringsOfExports) {
  std::vector<std::string> out{"first"};
  package_entry_strings(json::parse(R"({"z":"./z.js","a":[{"b":"./b.js","a":null},"./c.js",1,true],"m":{"x":["./x.js"]}})"),
                        out);
  EXPECT_EQ(out, (std::vector<std::string>{"first", "./b.js", "./c.js", "./x.js", "./z.js"}));
  std::vector<std::string> none;
  package_entry_strings(json(nullptr), none);
  EXPECT_TRUE(none.empty());
}

TEST(UnusedExportsResolve, AliasesAndWorkspaceLinksFindTheProjectFile) {
  TempDir dir;
  const fs::path root = dir / "mono";
  make_tree(root, {
                      R"(package.json={"name":"mono","private":true,"workspaces":["packages/*"]})",
                      R"(packages/ui/package.json={"name":"@mono/ui","main":"src/index.ts"})",
                      "packages/ui/src/index.ts", "packages/app/src/main.ts",
                      R"(web/tsconfig.json={"compilerOptions":{"baseUrl":".","paths":{"@/*":["./src/*"]}}})",
                      "web/src/components/Button.tsx", "web/src/app/page.tsx",
                      R"(node_modules/lodash/package.json={"main":"index.js"})", "node_modules/lodash/index.js",
                  });
  fs::create_directories(root / "node_modules/@mono");
  fs::create_directory_symlink(root / "packages/ui", root / "node_modules/@mono/ui");
  const ProjectRoot project = ProjectRoot::of(root);

  // The plain lookup names the link's path, which no scanned file has.
  EXPECT_EQ(resolve_module("@mono/ui", root / "packages/app/src/main.ts", root),
            root / "node_modules/@mono/ui/src/index.ts");
  EXPECT_EQ(resolve_import("@mono/ui", root / "packages/app/src/main.ts", project), root / "packages/ui/src/index.ts");
  EXPECT_EQ(resolve_module("@/components/Button", root / "web/src/app/page.tsx", root), std::nullopt);
  EXPECT_EQ(resolve_import("@/components/Button", root / "web/src/app/page.tsx", project),
            root / "web/src/components/Button.tsx");
  // Dotted file names resolve as the compiler resolves them; another extension is never swapped.
  make_tree(root, {"web/src/app/user.service.ts", "web/src/app/styles.ts"});
  EXPECT_EQ(resolve_import("./user.service", root / "web/src/app/page.tsx", project),
            root / "web/src/app/user.service.ts");
  EXPECT_EQ(resolve_import("./styles.css", root / "web/src/app/page.tsx", project), std::nullopt);
  // A real package stays in node_modules; built-ins stay unresolved.
  EXPECT_EQ(resolve_import("lodash", root / "web/src/app/page.tsx", project), root / "node_modules/lodash/index.js");
  EXPECT_EQ(resolve_import("node:fs", root / "web/src/app/page.tsx", project), std::nullopt);

  // Results are spelt under the root as the job gives it, even through a link to the root.
  fs::create_directory_symlink(root, dir / "via");
  const ProjectRoot linked = ProjectRoot::of(dir / "via");
  EXPECT_EQ(resolve_import("@/components/Button", dir / "via/web/src/app/page.tsx", linked),
            dir / "via/web/src/components/Button.tsx");
}

}  // namespace
}  // namespace qor::inspect::scanners::unused_exports
