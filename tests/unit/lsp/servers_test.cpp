// Which servers serve a file: the built-in table filtered by extension, merged with configured
// entries and disabled servers, in the fixed order that start-up and notifications follow.

#include "lsp/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::lsp::manager {
namespace {

// Keeps the order of the result, so the comparisons below check the order as well as the
// selection. Without a configuration only the built-in table decides.
std::vector<std::string> ids(const std::string& file, const config::Config& cfg = {}) {
  std::vector<std::string> out;
  for (const auto& d : servers_for_file(file, cfg)) out.push_back(d.kind.id());
  return out;
}

// Sets nothing but the id. A field left unset means "not given", and a merge then keeps the value
// already there.
config::LspServerConfig entry(std::string id) {
  config::LspServerConfig e;
  e.id = std::move(id);
  return e;
}

struct SelectCase {
  std::string file;
  std::vector<std::string> expected;
};

// What counts is the part after the last dot, in any case: "types.d.ts" is a ts file and "App.TSX"
// a tsx file. "Dockerfile" and ".bashrc" have no extension, so no built-in server is chosen for
// them.
TEST(ServersForFile, BuiltInSelectionByExtension) {
  const SelectCase cases[] = {
      {"src/app.ts", {"typescript", "oxlint", "biome"}},
      {"App.TSX", {"typescript", "oxlint", "biome"}},
      {"main.py", {"python"}},
      {"page.vue", {"oxlint", "vue"}},
      {"config.json", {"biome"}},
      {"notes.txt", {}},
      {"Dockerfile", {}},
      {"build.dockerfile", {"dockerfile"}},
      {".bashrc", {}},
      {"archive.tar.gz", {}},
      {"types.d.ts", {"typescript", "oxlint", "biome"}},
      {"x/main.cpp", {"clangd"}},
      {"run.sh", {"bash"}},
      {"ci.yml", {"yaml"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.file), c.expected) << c.file;
}

TEST(ServersForFile, TyOnlyWhenExperimentalOn) {
  config::Config cfg;
  cfg.experimental_lsp_ty = true;
  EXPECT_EQ(ids("main.py", cfg), (std::vector<std::string>{"python", "ty"}));
}

// The configured entry changes the binary alone: the server stays first in the list, and its name,
// arguments and root markers are still those of the table.
TEST(ServersForFile, MergeKeepsRowPlaceAndReplacesOnlyGivenFields) {
  config::Config cfg;
  auto ts = entry("typescript");
  ts.binary = "tsgo";
  cfg.lsp_servers.push_back(ts);
  auto defs = servers_for_file("a.ts", cfg);
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].kind.id(), "typescript");
  EXPECT_EQ(defs[0].binary, "tsgo");
  EXPECT_EQ(defs[0].name, "TypeScript Language Server");
  EXPECT_EQ(defs[0].args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(defs[0].root_markers.front(), "tsconfig.json");
}

// The first entry removes the built-in rust server, so the second finds nothing to merge with and
// is added as a new server.
TEST(ServersForFile, DisabledEntriesAndCaseSensitiveIds) {
  config::Config cfg;
  auto off = entry("rust");
  off.disabled = true;
  auto again = entry("rust");
  again.binary = "ra";
  cfg.lsp_servers = {off, again};
  EXPECT_EQ(ids("lib.rs", cfg), std::vector<std::string>{});  // re-added as custom, without extensions

  config::Config upper;
  // Ids are matched by exact case, so this entry leaves the built-in "typescript" alone. It
  // becomes a custom server, and without extensions it serves no file.
  upper.lsp_servers = {entry("TypeScript")};
  EXPECT_EQ(ids("a.ts", upper), (std::vector<std::string>{"typescript", "oxlint", "biome"}));

  config::Config disabled;
  disabled.disabled_lsp = {"biome"};
  EXPECT_EQ(ids("app.ts", disabled), (std::vector<std::string>{"typescript", "oxlint"}));
}

// The second entry with the same id adds its arguments and keeps the binary and extensions of the
// first, so one server results. Extensions match in any case, as "a.FOO" shows, and for a.ts the
// custom server follows the three built-in ones.
TEST(ServersForFile, CustomServersComeLastAndMergeWithThemselves) {
  config::Config cfg;
  auto foo = entry("foo-ls");
  foo.extensions = {"foo", "ts"};
  foo.binary = "foo";
  auto foo2 = entry("foo-ls");
  foo2.args = {"--x"};
  cfg.lsp_servers = {foo, foo2};
  auto defs = servers_for_file("a.FOO", cfg);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].kind.debug(), "Custom(\"foo-ls\")");
  EXPECT_EQ(defs[0].args, std::vector<std::string>{"--x"});
  EXPECT_EQ(defs[0].binary, "foo");
  EXPECT_EQ(ids("a.ts", cfg), (std::vector<std::string>{"typescript", "oxlint", "biome", "foo-ls"}));

  config::Config none;
  auto dot = entry("noext");
  // An empty extension matches files that have none, such as "Makefile".
  dot.extensions = {""};
  none.lsp_servers = {dot};
  EXPECT_EQ(ids("Makefile", none), std::vector<std::string>{"noext"});
}

// A configured JSON null is a value and replaces the built-in options; leaving the field unset
// would keep them.
TEST(ServersForFile, GoKeepsItsOptionsUnlessANullIsConfigured) {
  auto defs = servers_for_file("m.go", {});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(*defs[0].initialization_options, (nlohmann::json{{"pullDiagnostics", true}}));
  config::Config cfg;
  auto go = entry("go");
  go.initialization_options = nlohmann::json(nullptr);
  cfg.lsp_servers = {go};
  // The returned vector is a temporary that lives to the end of the statement, so the element can
  // be read in place but not kept by reference.
  EXPECT_TRUE(servers_for_file("m.go", cfg)[0].initialization_options->is_null());
}

// The doubled and the trailing slash do not count, so both spellings name one server. Ordering
// must agree with equality, or an ordered map could hold the same server twice.
TEST(ServerKey, RootsCompareByComponents) {
  ServerKey a{ServerKind::Builtin::Rust, "/p//x/"}, b{ServerKind::Builtin::Rust, "/p/x"};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a < b || b < a);
  EXPECT_EQ(b.debug(), "ServerKey { kind: Rust, root: \"/p/x\" }");
  // The size of the table is fixed here, so adding or removing a built-in server means changing
  // this number too.
  EXPECT_EQ(builtin_servers().size(), 36u);
}

}  // namespace
}  // namespace qor::lsp::manager
