// The diagnostics category: its ordering, its section and status, and both roads driven through
// the real language-server manager, against the scripted fake server (tests/fixtures/lsp) for
// what real servers do not do on demand.

#include "inspect/categories/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "lsp/fake_project.h"
#include "test_paths.h"

namespace qor::inspect::diagnostics_category {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lsp::diagnostics::StoredSeverity;
using lsp::manager::ServerKey;
using lsp::manager::ServerKind;
using B = ServerKind::Builtin;

StoredDiagnostic diag(const char* file, std::uint32_t line, std::uint32_t column, StoredSeverity severity,
                      const char* message, std::optional<std::string> source = std::nullopt) {
  StoredDiagnostic d;
  d.file = file;
  d.line = d.end_line = line;
  d.column = d.end_column = column;
  d.severity = severity;
  d.message = message;
  d.source = std::move(source);
  return d;
}

std::set<std::string> ids(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(DiagnosticsServerIdTest, EveryKindHasItsSectionName) {
  const std::vector<std::pair<B, const char*>> table = {
      {B::TypeScript, "typescript"}, {B::Python, "python"}, {B::Rust, "rust"}, {B::Go, "go"}, {B::Bash, "bash"},
      {B::Yaml, "yaml"}, {B::Ty, "ty"}, {B::Clojure, "clojure-lsp"}, {B::Dart, "dart"}, {B::ElixirLs, "elixir-ls"},
      {B::FSharp, "fsharp"}, {B::Gleam, "gleam"}, {B::Haskell, "haskell-language-server"}, {B::Jdtls, "jdtls"},
      {B::Julia, "julials"}, {B::Nixd, "nixd"}, {B::OcamlLsp, "ocaml-lsp"}, {B::PhpIntelephense, "php-intelephense"},
      {B::RubyLsp, "ruby-lsp"}, {B::SourceKit, "sourcekit-lsp"}, {B::CSharp, "csharp"}, {B::Razor, "razor"},
      {B::Clangd, "clangd"}, {B::LuaLs, "lua-ls"}, {B::Zls, "zls"}, {B::Tinymist, "tinymist"},
      {B::KotlinLs, "kotlin-ls"}, {B::Texlab, "texlab"}, {B::Oxlint, "oxlint"}, {B::TerraformLs, "terraform"},
      {B::Vue, "vue"}, {B::Astro, "astro"}, {B::Prisma, "prisma"}, {B::Biome, "biome"}, {B::Svelte, "svelte"},
      {B::Dockerfile, "dockerfile"}};
  ASSERT_EQ(table.size(), 36u);
  for (const auto& [kind, id] : table) EXPECT_EQ(server_id(kind), id);
  EXPECT_EQ(server_id(ServerKind::custom("my-checker")), "my-checker");
}

TEST(DiagnosticsSortTest, OrdersBySeverityNameAndDropsRepeats) {
  using S = StoredSeverity;
  std::vector<StoredDiagnostic> items = {
      diag("/p/a.b", 1, 1, S::Error, "dot file"),
      diag("/p/a/b", 3, 5, S::Warning, "w"),
      diag("/p/a/b", 3, 5, S::Hint, "h"),
      diag("/p/a/b", 3, 5, S::Information, "i"),
      diag("/p/a/b", 3, 5, S::Error, "e"),
      diag("/p/a/b", 1, 9, S::Error, "same", "tsc"),
      diag("/p/a/b", 1, 9, S::Error, "same"),
      diag("/p/a//b", 1, 9, S::Error, "same", "tsc"),  // the same file, named another way
      diag("/p/a/b", 1, 2, S::Error, "first"),
  };
  StoredDiagnostic other_code = diag("/p/a/b", 1, 2, S::Error, "first");
  other_code.code = "E1";  // codes are carried, not compared
  items.push_back(other_code);
  sort_and_dedup(items);
  std::vector<std::string> got;
  for (const auto& d : items) got.push_back(d.message + (d.source ? "/" + *d.source : ""));
  // "/p/a/b" before "/p/a.b": components compare, not bytes ('/' > '.').
  EXPECT_EQ(got, (std::vector<std::string>{"first", "same", "same/tsc", "e", "h", "i", "w", "dot file"}));
}

struct StatusCase {
  const char* name;
  bool server_ran;
  std::set<std::string> pending, not_installed;
  std::uint64_t without_server;
  bool truncated;
  const char* status;  // "" when complete
};

class DiagnosticsStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DiagnosticsStatusTest, StatusFollowsWhatWasMissed) {
  const auto& c = GetParam();
  DiagnosticsCategoryResult r;
  r.server_ran = c.server_ran;
  r.servers_pending = c.pending;
  r.servers_not_installed = c.not_installed;
  r.files_without_server = c.without_server;
  r.truncated = c.truncated;
  EXPECT_EQ(section_status(r), c.status);
  json s = section_json(r, "/p");
  EXPECT_EQ(s["complete"], std::string(c.status).empty());
  EXPECT_EQ(s["status"], std::string(c.status).empty() ? json(nullptr) : json(c.status));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsStatusTest,
    ::testing::Values(StatusCase{"Complete", true, {}, {}, 3, false, ""},
                      StatusCase{"RanButPending", true, {"python"}, {}, 0, false, "pending"},
                      StatusCase{"PendingOnly", false, {"python"}, {}, 2, false, "pending"},
                      StatusCase{"NotInstalled", true, {"python"}, {"clangd"}, 0, false, "incomplete"},
                      StatusCase{"Truncated", true, {}, {}, 0, true, "incomplete"},
                      StatusCase{"NoServerRan", false, {}, {}, 1, false, "no_server"},
                      StatusCase{"NothingAtAll", false, {}, {}, 0, false, "pending"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosticsSectionTest, WritesCountsServersAndItemsRelativeToTheRoot) {
  using S = StoredSeverity;
  DiagnosticsCategoryResult r;
  r.items = {diag("/p/src/a.ts", 2, 3, S::Error, "e", "ts"), diag("/p/src/a.ts", 4, 1, S::Hint, "h"),
             diag("/q/b.py", 1, 1, S::Warning, "w", "pyright"), diag("/p/c.py", 5, 6, S::Warning, "w2")};
  r.servers_pending = {"typescript", "python"};
  r.servers_not_installed = {"clangd"};
  r.files_without_server = 2;
  r.server_ran = true;
  EXPECT_EQ(section_json(r, "/p"), json::parse(R"({
    "complete": false, "errors": 1, "files_without_server": 2, "hints": 1, "info": 0,
    "items": [
      {"column": 3, "file": "src/a.ts", "line": 2, "message": "e", "severity": "error", "source": "ts"},
      {"column": 1, "file": "src/a.ts", "line": 4, "message": "h", "severity": "hint", "source": "lsp"},
      {"column": 1, "file": "/q/b.py", "line": 1, "message": "w", "severity": "warning", "source": "pyright"},
      {"column": 6, "file": "c.py", "line": 5, "message": "w2", "severity": "warning", "source": "lsp"}],
    "server_ran": true, "servers_not_installed": ["clangd"], "servers_pending": ["python", "typescript"],
    "status": "incomplete", "warnings": 2})"));
}

// The fake's project (lsp/fake_project.h): *.fk files served by the custom server "fake", the root
// marked by fake.root. Lines holding "BAD" are the fake's errors.
class DiagnosticsRunTest : public lsp::manager::fakes::FakeProject {
 protected:
  void write(const fs::path& at, const std::string& rel, const std::string& text) {
    fs::create_directories((at / rel).parent_path());
    std::ofstream(at / rel) << text;
  }
  void write(const std::string& rel, const std::string& text) { write(root, rel, text); }
  DiagnosticsCategoryResult run(std::vector<std::string> scope) {
    std::vector<fs::path> paths;
    for (const auto& s : scope) paths.push_back(root / s);
    return run_diagnostics_category(*manager, cfg, root, paths);
  }
  static std::vector<std::string> files_of(const DiagnosticsCategoryResult& r, const fs::path& at) {
    std::vector<std::string> out;
    for (const auto& d : r.items) out.push_back(fs::relative(d.file, at).generic_string());
    return out;
  }
};

struct FakeCase {
  const char* name;
  const char* mode;
  bool publish;                      // the fake also pushes after every didOpen
  const char* binary;                // "" for the fake
  std::vector<std::string> markers;  // the fake's root markers
  std::vector<std::string> scope;
  bool ran;
  std::set<std::string> pending, not_installed;
  std::uint64_t without_server;
  std::size_t items;
  const char* status;
};

class DiagnosticsFakeServerTest : public DiagnosticsRunTest, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(DiagnosticsFakeServerTest, ResultTellsWhatTheServerDid) {
  const auto& c = GetParam();
  use(c.mode, c.markers);
  if (c.publish) cfg.lsp_servers[0].env["FAKE_LSP_PUBLISH"] = "1";
  if (*c.binary) cfg.lsp_servers[0].binary = c.binary;
  manager->initialize_timeout_secs = 2;
  write("sub/a.fk", "ok\nBAD here\n");
  write("notes.txt", "BAD but served by nobody\n");
  auto r = run(c.scope);
  EXPECT_EQ(r.server_ran, c.ran);
  EXPECT_EQ(r.servers_pending, c.pending);
  EXPECT_EQ(r.servers_not_installed, c.not_installed);
  EXPECT_EQ(r.files_without_server, c.without_server);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.items.size(), c.items);
  EXPECT_EQ(section_status(r), c.status);
  if (c.items) {
    EXPECT_EQ(r.items[0].line, 2u);  // the protocol's line 1, one-based
    EXPECT_EQ(r.items[0].column, 1u);
  }
  if (c.without_server) {
    EXPECT_TRUE(manager->clients.empty());
  }
}

const std::vector<std::string> kFakeRoot = {"fake.root"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsFakeServerTest,
    ::testing::Values(
        FakeCase{"Pulled", "pull", false, "", kFakeRoot, {"sub/a.fk"}, true, {}, {}, 0, 1, ""},
        FakeCase{"PushOnly", "publish", false, "", kFakeRoot, {"sub/a.fk"}, true, {}, {}, 0, 1, ""},
        FakeCase{"RejectedPullFallsBackToPush", "pull_reject", true, "", kFakeRoot, {"sub"}, true, {}, {}, 0, 1, ""},
        // Waits out the budget for a push that never comes.
        FakeCase{"UnchangedWithoutCacheStaysPending", "pull_unchanged", false, "", kFakeRoot, {"sub/a.fk"}, false,
                 {"fake"}, {}, 0, 0, "pending"},
        FakeCase{"ServerDiesOnPull", "die_on_pull", false, "", kFakeRoot, {"sub/a.fk"}, false, {"fake"}, {}, 0, 0,
                 "pending"},
        FakeCase{"MissingBinary", "pull", false, "qor-no-such-language-server", kFakeRoot, {"sub/a.fk"}, false, {},
                 {"fake"}, 0, 0, "incomplete"},
        FakeCase{"SpawnFailure", "crash_init", false, "", kFakeRoot, {"sub/a.fk"}, false, {}, {"fake"}, 0, 0,
                 "incomplete"},
        FakeCase{"NeverAnswers", "silent", false, "", kFakeRoot, {"sub/a.fk"}, false, {}, {"fake"}, 0, 0,
                 "incomplete"},
        FakeCase{"NoRootMarker", "pull", false, "qor-no-such-language-server", {"nowhere.marker"}, {"sub/a.fk"}, false,
                 {}, {}, 1, 0, "no_server"},
        FakeCase{"FileNoServerServes", "pull", false, "", kFakeRoot, {"notes.txt"}, false, {}, {}, 1, 0, "no_server"},
        // A directory and a file inside it: one pull, one item.
        FakeCase{"OverlappingScope", "pull", false, "", kFakeRoot, {"sub", "sub/a.fk"}, true, {}, {}, 0, 1, ""},
        FakeCase{"MissingScopePath", "pull", false, "", kFakeRoot, {"gone", "gone.fk"}, false, {}, {}, 0, 0,
                 "pending"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsRunTest, PullThatCannotStartIsLoggedAndPending) {
  use("pull");
  write("sub/a.fk", std::string("BAD \xff\xfe\n"));  // not UTF-8: the file cannot be opened on the server
  test::LogCapture capture("warn");
  auto r = run({"sub/a.fk"});
  EXPECT_EQ(r.servers_pending, ids({"fake"}));
  EXPECT_FALSE(r.server_ran);
  EXPECT_TRUE(capture.any_contains("[inspect:diagnostics] pull_file_diagnostics failed for " +
                                   (root / "sub/a.fk").string() + ": "))
      << ::testing::PrintToString(capture.lines());
}

// A server that never publishes holds the run until the budget ends, and stays pending for every
// file it was given.
TEST_F(DiagnosticsRunTest, ServerThatNeverPublishesStaysPending) {
  use("normal");
  write("sub/b.fk", "BAD\n");
  auto r = run({});
  EXPECT_FALSE(r.server_ran);
  EXPECT_EQ(r.servers_pending, ids({"fake"}));
  EXPECT_EQ(section_status(r), "pending");
}

// A server that first publishes an empty pass and the errors a second later: the first publish is
// not its answer, so the run never says complete with nothing found.
TEST_F(DiagnosticsRunTest, FirstOfSeveralPublishesIsNotTheAnswer) {
  use("publish_in_steps");
  write("sub/a.fk", "BAD one\nok\nBAD two\n");
  auto r = run({"sub/a.fk"});
  const json section = section_json(r, root);
  if (section["complete"] == true) {
    EXPECT_EQ(section["errors"], 2) << section.dump();
  }
  EXPECT_EQ(r.items.size(), 2u) << section.dump();
}

// A push-only server does not publish again for a document it has unchanged: a second run takes
// what it published before instead of waiting out the budget on the first file.
TEST_F(DiagnosticsRunTest, PushedDiagnosticsOfTheSameTextAreNotAwaitedAgain) {
  use("publish");
  write("sub/a.fk", "BAD\n");
  write("sub/b.fk", "ok\nBAD\n");
  auto first = run({"sub"});
  EXPECT_TRUE(is_complete(first)) << section_json(first, root).dump();
  auto second = run({"sub"});
  EXPECT_FALSE(second.truncated);
  EXPECT_TRUE(is_complete(second)) << section_json(second, root).dump();
  EXPECT_EQ(files_of(second, root), (std::vector<std::string>{"sub/a.fk", "sub/b.fk"}));
  EXPECT_EQ(sent("textDocument/didOpen").size(), 2u);
}

TEST_F(DiagnosticsRunTest, SecondPullIsAnsweredUnchanged) {
  use("pull");
  write("sub/a.fk", "BAD\n");
  auto first = run({"sub/a.fk"});
  const ServerKey key{ServerKind::custom("fake"), root};
  const auto generation = manager->diagnostics.entry(key, file)->generation;
  auto second = run({"sub/a.fk"});
  EXPECT_TRUE(is_complete(second));
  EXPECT_EQ(section_json(second, root)["items"], section_json(first, root)["items"]);
  EXPECT_EQ(manager->diagnostics.entry(key, file)->generation, generation);
  auto pulls = sent("textDocument/diagnostic");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[1]["params"]["previousResultId"], "r0");
}

// 250 served files, and some that are never walked.
void make_tree(const fs::path& at, bool reversed) {
  std::vector<std::string> names;
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 25; ++f) names.push_back(fmt::format("d{}/f{:02}.fk", d, f));
  // Walked before d0 unless left out.
  for (const char* skipped : {"c/dist/x.fk", "c/build/y.fk", "c/node_modules/z.fk", "c/.hidden/h.fk", "c/skipme/s.fk",
                              "c/x/build", "c/target/t.fk"})
    names.push_back(skipped);
  if (reversed) std::reverse(names.begin(), names.end());
  std::ofstream(at / "fake.root") << "";
  std::ofstream(at / ".qorignore") << "skipme/\n";
  for (const auto& n : names) {
    fs::create_directories((at / n).parent_path());
    std::ofstream(at / n) << "BAD\n";
  }
}

// The first 200 served files in walk order, the same 200 whatever order the tree was made in.
TEST_F(DiagnosticsRunTest, CapTakesTheSameFilesOnEveryTree) {
  use("pull");
  make_tree(root, false);
  char tmpl[] = "/tmp/qor-diag-tree-XXXXXX";
  const fs::path second = fs::canonical(::mkdtemp(tmpl));
  make_tree(second, true);
  auto relative = [](const CandidateFiles& c, const fs::path& at) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(fs::relative(f, at).generic_string());
    return out;
  };
  lsp::tsconfig_membership::TsconfigCache cache;
  auto first = candidate_files({root}, cfg, cache);
  auto again = candidate_files({second}, cfg, cache);
  fs::remove_all(second);
  EXPECT_TRUE(first.truncated);
  auto names = relative(first, root);
  ASSERT_EQ(names.size(), 200u);
  EXPECT_EQ(names.front(), "d0/f00.fk");
  EXPECT_EQ(names.back(), "d7/f24.fk");
  EXPECT_EQ(relative(again, second), names);
  // A file named in the scope comes on top of what is walked.
  auto named = candidate_files({root / "d9/f24.fk", root / "notes.txt", root}, cfg, cache);
  EXPECT_EQ(named.files.size(), 200u);
  EXPECT_EQ(named.files.back(), root / "d9/f24.fk");
  EXPECT_EQ(named.without_server, 0u);  // notes.txt does not exist: it is no regular file
  // Exactly as many served files as the cap: nothing is left out.
  for (const char* gone : {"d8", "d9", "sub"}) fs::remove_all(root / gone);
  auto whole = candidate_files({root}, cfg, cache);
  EXPECT_EQ(whole.files.size(), 200u);
  EXPECT_FALSE(whole.truncated);
}

// The cap cuts the run, yet what is stored for a file past it is still reported.
TEST_F(DiagnosticsRunTest, CappedRunStillReportsWhatIsStored) {
  use("pull");
  cfg.lsp_servers[0].binary = "qor-no-such-language-server";  // no server work: only the cap matters
  make_tree(root, false);
  const ServerKey other{ServerKind::custom("other"), root};
  const fs::path late = root / "d9/f24.fk";
  manager->diagnostics.publish(other, late, {diag(late.c_str(), 1, 1, StoredSeverity::Error, "old")}, std::nullopt,
                               std::nullopt);
  auto r = run({});
  EXPECT_TRUE(r.truncated);
  // The missing server is named once the run reaches a file; on a machine busy enough for the
  // run's 8 s to end while the servers are still being given the files, the cut says it instead.
  if (!r.servers_not_installed.empty()) {
    EXPECT_EQ(r.servers_not_installed, ids({"fake"}));
  }
  EXPECT_EQ(section_status(r), "incomplete");
  EXPECT_FALSE(section_json(r, root)["complete"]);
  EXPECT_EQ(files_of(r, root), std::vector<std::string>{"d9/f24.fk"});
}

TEST_F(DiagnosticsRunTest, StoredRoadReportsTheStoreUnderTheRoot) {
  use("normal");
  // No client, nothing stored.
  auto empty = stored_diagnostics_category(*manager, root);
  EXPECT_FALSE(empty.server_ran);
  EXPECT_TRUE(empty.servers_pending.empty());
  EXPECT_EQ(section_status(empty), "pending");
  // A running client, nothing stored: it is pending.
  ASSERT_EQ(ensure().server_keys.size(), 1u);
  auto waiting = stored_diagnostics_category(*manager, root);
  EXPECT_EQ(waiting.servers_pending, ids({"fake"}));
  EXPECT_EQ(section_status(waiting), "pending");
  EXPECT_EQ(sent("textDocument/didOpen").size(), 0u);  // nothing is opened or pulled

  write("tsconfig.json", R"({"include": ["src"]})");
  write("src/in.ts", "");
  write("scripts/out.ts", "");
  const ServerKey ts{B::TypeScript, root};
  auto publish = [&](const fs::path& file, StoredSeverity s) {
    manager->diagnostics.publish(ts, file, {diag(file.c_str(), 1, 1, s, "m")}, std::nullopt, std::nullopt);
  };
  publish(root / "src/in.ts", StoredSeverity::Warning);
  publish(root / "scripts/out.ts", StoredSeverity::Error);  // left out by tsconfig.json
  publish("/elsewhere/x.ts", StoredSeverity::Error);        // outside the project
  auto stored = stored_diagnostics_category(*manager, root);
  EXPECT_TRUE(stored.server_ran);
  EXPECT_TRUE(stored.servers_pending.empty());
  EXPECT_EQ(files_of(stored, root), std::vector<std::string>{"src/in.ts"});
  EXPECT_EQ(section_status(stored), "");
}

struct RealCase {
  const char* name;
  const char* binary;
  B kind;
  const char* marker;
  const char* marker_text;
  const char* file;
  const char* text;
  std::uint32_t line, column;  // of the expected error, one-based
  const char* expect_in_message;
  bool pulls;  // the server answers pulls (a second run is then answered "unchanged"), else it pushes
};

class DiagnosticsRealServerTest : public ::testing::TestWithParam<RealCase> {};

// A second run over the same text is complete too, from what the server already published (these
// servers push; the fake covers pulls answered "unchanged").
TEST_P(DiagnosticsRealServerTest, ErrorWithOneBasedPositionThenUnchanged) {
  const auto& c = GetParam();
  config::Config cfg;
  cfg.lsp_paths_extra = {fs::path(::qor::test::tools_node_modules()) / ".bin"};
  if (!lsp::manager::find_local_binary(c.binary, std::nullopt, cfg.lsp_paths_extra))
    GTEST_SKIP() << c.binary << " not installed";
  // The other servers of these files are not part of the test machine.
  cfg.disabled_lsp = {"oxlint", "biome", "ty"};
  char tmpl[] = "/tmp/qor-diag-real-XXXXXX";
  const fs::path root = fs::canonical(::mkdtemp(tmpl));
  std::ofstream(root / c.marker) << c.marker_text;
  const fs::path file = root / "src" / c.file;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << c.text;
  cfg.project_root = root;
  {
    lsp::manager::LspManager manager(std::make_shared<lsp::manager::ChildRegistry>());
    // A cold server on a busy machine may not answer within one budget; until it does, the run
    // says so instead of reporting nothing found.
    DiagnosticsCategoryResult r;
    for (int i = 0; i < 5 && !is_complete(r); ++i) {
      r = run_diagnostics_category(manager, cfg, root, {root / "src"});
      if (!is_complete(r)) {
        EXPECT_FALSE(r.servers_pending.empty()) << section_json(r, root).dump();
      }
    }
    ASSERT_FALSE(r.items.empty()) << section_json(r, root).dump();
    const json section = section_json(r, root);
    EXPECT_EQ(section["complete"], true) << section.dump();
    EXPECT_EQ(section["errors"], 1) << section.dump();
    const json& item = section["items"][0];
    EXPECT_EQ(item["file"], std::string("src/") + c.file);
    EXPECT_EQ(item["line"], c.line);
    EXPECT_EQ(item["column"], c.column);
    EXPECT_NE(item["message"].get<std::string>().find(c.expect_in_message), std::string::npos) << item;

    const ServerKey key{c.kind, root};
    const auto* entry = manager.diagnostics.entry(key, file);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->result_id.has_value(), c.pulls);
    const auto generation = entry->generation;
    auto again = run_diagnostics_category(manager, cfg, root, {file});
    EXPECT_TRUE(is_complete(again));
    EXPECT_EQ(section_json(again, root)["items"], section["items"]);
    // Not stored anew: nothing changed.
    EXPECT_EQ(manager.diagnostics.entry(key, file)->generation, generation);
    lsp::manager::shutdown_all(manager);
  }
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DiagnosticsRealServerTest,
    ::testing::Values(
        RealCase{"typescript", "typescript-language-server", B::TypeScript, "tsconfig.json", "{}", "a.ts",
                 "export const n = 1;\nexport const m: string = n;\n", 2, 14, "not assignable", false},
        RealCase{"python", "pyright-langserver", B::Python, "pyproject.toml", "", "a.py",
                 "def f() -> int:\n    return 1\n\nx: str = f()\n", 4, 10, "int", false},
        RealCase{"clangd", "clangd", B::Clangd, "compile_flags.txt", "-std=c++20", "main.cpp",
                 "int f() {\n  return missing_name;\n}\n", 2, 10, "missing_name", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::inspect::diagnostics_category
