// The configure warnings probe: which formatters, checkers and server binaries are reported
// missing for a project, with PATH pointed at a directory of fake tools and the well-known install
// directories switched off.

#include "format/warnings_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "format/format_test_support.h"

namespace qor::format::probe {
namespace {

using namespace qor::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Table-driven tests that write a throwaway project and a directory of fake executables, run the
// configure probe over them and compare the warnings it returns. A row goes through the fixture:
// install() writes the fakes, setup edits a default Config, project() writes the files, probe()
// calls collect_configure_warnings, and summarize() reduces the JSON warnings to short strings for
// comparison. The bin directory is shared by the rows of a test, so it must be emptied before each
// row, while the project root is new for each one. The last tests check the message sent through
// the channel and the install hints.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // project files: name -> content
  std::vector<std::string> tools;            // fakes on PATH; "ruff=…" prints that version
  // A plain function pointer, so the lambdas in the table must stay without captures.
  void (*setup)(config::Config&);
  // Compared as a whole vector: an extra, missing or reordered warning fails the row, and an empty
  // list demands silence.
  std::vector<std::string> want;  // "kind language tool" per warning, in frame order
};

// Leaves the defaults, under which the rows below expect formatter detection to be on and checker
// detection to be off.
void nothing(config::Config&) {}
void format_off(config::Config& c) { c.format_on_edit = false; }
void checks_syntax(config::Config& c) { c.validate_on_edit = "syntax"; }
void checks_full(config::Config& c) { c.validate_on_edit = "full"; }

// Rows in which a file such as .prettierrc or biome.json picks the tool test detection; rows that
// fill c.formatter test the explicit setting, which is expected to work even with format_on_edit
// off. In the first row .ts, .tsx and .js all lack the same formatter, yet one warning under
// typescript is expected, not three.
const Case kCases[] = {
    {"prettier config and TS, TSX, JS files: one warning for the family",
     {{".prettierrc", "{}"}, {"a.ts", ""}, {"b.tsx", ""}, {"c.js", ""}}, {}, nothing,
     {"formatter_not_installed typescript prettier"}},
    {"prettier installed", {{".prettierrc", "{}"}, {"a.ts", ""}}, {"prettier"}, nothing, {}},
    {"format_on_edit off: detection does not apply", {{".prettierrc", "{}"}, {"a.ts", ""}}, {}, format_off, {}},
    {"format_on_edit off: an explicit entry still does",
     {{"a.ts", ""}}, {}, [](config::Config& c) { c.format_on_edit = false; c.formatter = {{"typescript", "biome"}}; },
     {"formatter_not_installed typescript biome"}},
    {"explicit none, off and unknown names give nothing",
     {{"a.ts", ""}, {"a.py", ""}, {"a.rs", ""}, {"Cargo.toml", ""}}, {},
     [](config::Config& c) { c.formatter = {{"typescript", "none"}, {"python", "off"}, {"rust", "cargo-fmt"}}; }, {}},
    {"no file of the language: nothing", {{".prettierrc", "{}"}, {"a.py", ""}}, {}, nothing, {}},
    {"checkers need validate_on_edit", {{"tsconfig.json", "{}"}, {"a.ts", ""}}, {"prettier"}, nothing, {}},
    {"syntax enables checker detection", {{"tsconfig.json", "{}"}, {"a.ts", ""}}, {}, checks_syntax,
     {"checker_not_installed typescript tsc"}},
    {"biome missing: one warning per kind, checker first",
     {{"biome.json", "{}"}, {"a.ts", ""}}, {}, checks_full,
     {"checker_not_installed typescript biome", "formatter_not_installed typescript biome"}},
    {"go: only gofmt and go are reported", {{"go.mod", ""}, {"main.go", ""}}, {}, checks_full,
     {"checker_not_installed go go", "formatter_not_installed go gofmt"}},
    {"go: gofmt and go present, goimports and staticcheck absent", {{"go.mod", ""}, {"main.go", ""}},
     {"gofmt", "go"}, checks_full, {}},
    {"ruff that cannot format is missing as formatter and as checker", {{"ruff.toml", ""}, {"a.py", ""}},
     {"ruff=ruff 0.1.1"}, checks_full,
     {"checker_not_installed python ruff", "formatter_not_installed python ruff"}},
    {"ruff new enough", {{"ruff.toml", ""}, {"a.py", ""}}, {"ruff=ruff 0.5.0"}, checks_full, {}},
    {"the same missing tool for two languages: one warning each", {{"a.c", ""}, {"a.lua", ""}}, {},
     [](config::Config& c) { c.formatter = {{"c", "prettier"}, {"lua", "prettier"}}; },
     {"formatter_not_installed c prettier", "formatter_not_installed lua prettier"}},
    {"no source files: no tool warnings", {{".prettierrc", "{}"}, {"README", ""}}, {}, checks_full, {}},
};

// With servers false the language server entries are left out, so the tool table need not list
// them: its rows with go.mod and main.go would otherwise also have to expect "lsp gopls gopls".
std::vector<std::string> summarize(const std::vector<json>& warnings, bool servers = true) {
  std::vector<std::string> out;
  for (const auto& w : warnings) {
    // The kind decides which keys are read. On a const json object operator[] requires the key to
    // exist, so a tool warning must not be asked for server or binary.
    if (w["kind"] == "lsp_binary_missing") {
      // Nested rather than joined to the condition above: a skipped server warning would otherwise
      // reach the else branch, which reads language and tool.
      if (servers)
        out.push_back(fmt::format("lsp {} {}", w["server"].get<std::string>(), w["binary"].get<std::string>()));
    } else {
      out.push_back(fmt::format("{} {} {}", w["kind"].get<std::string>(), w["language"].get<std::string>(),
                                w["tool"].get<std::string>()));
    }
  }
  return out;
}

class WarningsProbe : public ::testing::Test {
 protected:
  // PATH is replaced by the one bin directory, not extended by it, so a prettier or go on the host
  // cannot satisfy a lookup. The directory itself is made in the body, after PATH already names
  // it.
  WarningsProbe() : path_("PATH", (dir_ / "bin").string()), off_("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1") {
    fs::create_directories(dir_ / "bin");
  }

  // A project of its own (the ruff probe caches per root) with the given files.
  fs::path project(const std::map<std::string, std::string>& files) {
    // The counter gives p0, p1 and so on. With one shared root, the result cached for "ruff 0.1.1"
    // could also answer the row that installs "ruff 0.5.0".
    const fs::path root = dir_ / ("p" + std::to_string(n_++));
    fs::create_directories(root);
    // A name may hold directories, as src/a.ts does. Only the root is created here; the parents
    // are left to write_text.
    for (const auto& [name, content] : files) write_text(root / name, content);
    return root;
  }

  // Splits at the first '='. "ruff=ruff 0.1.1" writes bin/ruff, which echoes "ruff 0.1.1" whatever
  // its arguments are; a bare "gofmt" writes a script that prints nothing and exits with 0.
  void install(const std::string& tool) {
    auto eq = tool.find('=');
    // The version text goes between single quotes of a shell command, so it must not contain one
    // itself.
    std::string body = eq == std::string::npos ? "exit 0" : "echo '" + tool.substr(eq + 1) + "'";
    // Without '=' eq is npos, and substr(0, npos) is the whole name, so one expression serves both
    // forms.
    write_script(dir_ / "bin" / tool.substr(0, eq), body);
  }
  // The directory is made again at once because PATH goes on naming it and install() writes into
  // it.
  void uninstall_all() {
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
  }

  // Calls the collection directly and returns its message. The channel only fills the sender field
  // of the request; nothing is received from it here. cfg is taken by value, so setting
  // project_root leaves the caller's config alone and a test can pass the same one twice.
  ConfigureWarningsMessage probe(const fs::path& root, config::Config cfg, std::uint64_t max_files = 5000) {
    cfg.project_root = root;
    auto [tx, rx] = make_channel<ConfigureWarningsMessage>();
    return collect_configure_warnings({tx, root, cfg, std::string("ses_1"), max_files, 7});
  }

  // Declared before path_ and off_: the directory must exist when PATH is built from it, and it is
  // destroyed only after both environment guards are gone.
  TempDir dir_;
  ScopedEnv path_, off_;
  int n_ = 0;
};

TEST_F(WarningsProbe, ToolWarnings) {
  for (const auto& c : kCases) {
    // Must come before the installs. A prettier left over from the second row, for example, would
    // silence the later row that expects it to be missing for c and lua.
    uninstall_all();
    for (const auto& t : c.tools) install(t);
    config::Config cfg;
    c.setup(cfg);
    auto msg = probe(project(c.files), cfg);
    // EXPECT, not ASSERT: a failing row is reported under its name and the remaining rows still
    // run.
    EXPECT_EQ(summarize(msg.frame.warnings, false), c.want) << c.name;
  }
}

TEST_F(WarningsProbe, MessageCarriesCountsAndExactWarningObjects) {
  // Four files but two source files: a.py and b.py count, ruff.toml and notes.txt do not.
  const fs::path root = project({{"ruff.toml", ""}, {"a.py", ""}, {"b.py", ""}, {"notes.txt", ""}});
  config::Config cfg;
  // gofmt is not installed either, but the project has no Go file, so this entry must not add a
  // second warning.
  cfg.formatter = {{"go", "gofmt"}};
  auto msg = probe(root, cfg, 2);
  EXPECT_EQ(msg.generation, 7u);
  EXPECT_EQ(msg.frame.session_id, "ses_1");
  EXPECT_EQ(msg.frame.project_root, root.string());
  EXPECT_EQ(msg.frame.source_file_count, 2u);
  EXPECT_FALSE(msg.frame.source_file_count_exceeds_max);  // equal is not exceeding
  EXPECT_EQ(msg.frame.max_callgraph_files, 2u);
  ASSERT_EQ(msg.frame.warnings.size(), 1u);
  // The dump compares the whole object, hint text included. The json type keeps its keys sorted,
  // so hint, kind, language, tool is alphabetical order and says nothing about the order in which
  // the probe set them.
  EXPECT_EQ(msg.frame.warnings[0].dump(),
            R"({"hint":"ruff is configured in ruff config but was not found on PATH or in common install locations. )"
            R"(Install: `pip install ruff` or your Python package manager equivalent.","kind":"formatter_not_installed",)"
            R"("language":"python","tool":"ruff"})");

  // The same two source files against a limit of 1: two is more than one, so the flag turns true.
  EXPECT_TRUE(probe(root, cfg, 1).frame.source_file_count_exceeds_max);
}

TEST_F(WarningsProbe, ServerWarnings) {
  struct ServerCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> on_path;
    // The extra directory is passed in because a function pointer cannot capture it.
    void (*setup)(config::Config&, const fs::path& extra);
    std::vector<std::string> want;
  };
  // In the first row a Rust and a shell file are both present, but only the server listed for
  // auto-install is expected.
  const ServerCase cases[] = {
      {"a built-in server is reported only when the harness would install it", {{"a.rs", ""}, {"b.sh", ""}}, {},
       [](config::Config& c, const fs::path&) { c.lsp_auto_install_binaries = {"bash-language-server"}; },
       {"lsp bash-language-server bash-language-server"}},
      {"empty auto-install list: no built-in server", {{"a.rs", ""}}, {}, [](config::Config&, const fs::path&) {}, {}},
      {"an install in flight is not reported", {{"a.sh", ""}}, {},
       [](config::Config& c, const fs::path&) {
         c.lsp_auto_install_binaries = {"bash-language-server"};
         c.lsp_inflight_installs = {"bash-language-server", "my-ls"};
         // The initializer goes by position: the server name comes first, the binary third, and
         // the last flag switches the entry off. Here my-ls is also among the installs in flight,
         // so the custom entry has to stay silent like the built-in one.
         c.lsp_servers.push_back({"mine", {"zz"}, "my-ls", {}, {}, {}, std::nullopt, false});
       },
       {}},
      {"found in an extra directory", {{"a.sh", ""}}, {},
       [](config::Config& c, const fs::path& extra) {
         c.lsp_auto_install_binaries = {"bash-language-server"};
         c.lsp_paths_extra = {extra};
       },
       {}},
      {"custom entries: examined without files, disabled and empty ones skipped; sorted by binary", {}, {},
       [](config::Config& c, const fs::path&) {
         // Pushed first but expected last: b-ls sorts after a-ls, so the result cannot simply
         // follow insertion order.
         c.lsp_servers.push_back({"zeta", {"zz"}, "b-ls", {}, {}, {}, std::nullopt, false});
         c.lsp_servers.push_back({"alpha", {"aa"}, "a-ls", {}, {}, {}, std::nullopt, false});
         c.lsp_servers.push_back({"off", {"aa"}, "c-ls", {}, {}, {}, std::nullopt, true});
         c.lsp_servers.push_back({"nobin", {"aa"}, "", {}, {}, {}, std::nullopt, false});
       },
       {"lsp alpha a-ls", "lsp zeta b-ls"}},
      {"a custom binary on PATH is found", {}, {"a-ls"},
       [](config::Config& c, const fs::path&) {
         c.lsp_servers.push_back({"alpha", {"aa"}, "a-ls", {}, {}, {}, std::nullopt, false});
       },
       {}},
  };
  const fs::path extra = dir_ / "extra";
  // This directory is neither on PATH nor touched by uninstall_all(), so only the row that puts it
  // into lsp_paths_extra can find the server. The file is empty because it has to be found, not
  // run.
  write_text(extra / "bash-language-server", "");
  for (const auto& c : cases) {
    uninstall_all();
    for (const auto& t : c.on_path) install(t);
    config::Config cfg;
    c.setup(cfg, extra);
    EXPECT_EQ(summarize(probe(project(c.files), cfg).frame.warnings), c.want) << c.name;
  }
}

// No row here fills lsp_auto_install_binaries. A warning has to come from a file type together
// with a root marker: a.ts beside package.json asks for its server, while a.ts alone expects
// nothing.
TEST_F(WarningsProbe, BuiltinServersOfTheProjectsFiles) {
  struct ServerCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> on_path;
    void (*setup)(config::Config&);
    std::vector<std::string> want;
  };
  // Hides the function of the same name at namespace scope; without captures it converts to the
  // pointer that ServerCase holds.
  auto nothing = [](config::Config&) {};
  const ServerCase cases[] = {
      {"a TypeScript project without its server; linters without their configuration stay silent",
       {{"package.json", "{}"}, {"src/a.ts", ""}}, {}, nothing,
       {"lsp typescript-language-server typescript-language-server"}},
      {"the server on PATH", {{"package.json", "{}"}, {"src/a.ts", ""}}, {"typescript-language-server"}, nothing, {}},
      {"the server in node_modules/.bin", {{"package.json", "{}"}, {"a.ts", ""},
                                           {"node_modules/.bin/typescript-language-server", ""}}, {}, nothing, {}},
      {"no root marker above the file: the server would not start", {{"a.ts", ""}}, {}, nothing, {}},
      {"only the languages the project holds", {{"go.mod", ""}, {"main.go", ""}, {"a.ts", ""}, {"b.py", ""}}, {},
       nothing, {"lsp gopls gopls"}},
      {"a linter whose configuration is there", {{"biome.json", "{}"}, {"a.ts", ""}}, {}, nothing, {"lsp biome biome"}},
      {"a disabled server", {{"go.mod", ""}, {"main.go", ""}}, {},
       [](config::Config& c) { c.disabled_lsp = {"go"}; }, {}},
      {"an install in flight", {{"go.mod", ""}, {"main.go", ""}}, {},
       [](config::Config& c) { c.lsp_inflight_installs = {"gopls"}; }, {}},
      {"a binary renamed by the configuration", {{"go.mod", ""}, {"main.go", ""}}, {"gopls"},
       [](config::Config& c) { c.lsp_servers.push_back({"go", {}, "my-gopls", {}, {}, {}, std::nullopt, false}); },
       {"lsp my-gopls my-gopls"}},
  };
  for (const auto& c : cases) {
    uninstall_all();
    for (const auto& t : c.on_path) install(t);
    config::Config cfg;
    // Left on, the row with biome.json would also report "formatter_not_installed typescript
    // biome", since summarize() drops nothing here.
    cfg.format_on_edit = false;  // servers only
    c.setup(cfg);
    EXPECT_EQ(summarize(probe(project(c.files), cfg).frame.warnings), c.want) << c.name;
  }

  uninstall_all();
  // One root serves the three probes below, so the environment variable is the only thing that
  // differs between them.
  const fs::path root = project({{"tsconfig.json", "{}"}, {"src/a.ts", ""}});
  EXPECT_EQ(probe(root, {}).frame.warnings.at(0).dump(),
            R"({"binary":"typescript-language-server","hint":"typescript-language-server serves the project's .ts )"
            R"(files but was not found (looked in node_modules/.bin, lsp_paths_extra and PATH). Install: `npm install )"
            R"(-g typescript-language-server typescript`","kind":"lsp_binary_missing",)"
            R"("server":"typescript-language-server"})");
  {
    // The variable takes the place of the search instead of adding to it: the hint names this one
    // path and no longer mentions node_modules/.bin, lsp_paths_extra or PATH. The block ends the
    // guard before the next one sets the same variable.
    ScopedEnv missing("QOR_LSP_TYPESCRIPT_BINARY", (dir_ / "nowhere").string());
    EXPECT_EQ(probe(root, {}).frame.warnings.at(0)["hint"],
              "typescript-language-server serves the project's .ts files but was not found (looked only at '" +
                  (dir_ / "nowhere").string() +
                  "', the path QOR_LSP_TYPESCRIPT_BINARY names). Install: `npm install -g typescript-language-server "
                  "typescript`");
  }
  // An existing file is enough: tsconfig.json is no language server, yet naming it makes the
  // warning go away.
  ScopedEnv present("QOR_LSP_TYPESCRIPT_BINARY", (root / "tsconfig.json").string());
  EXPECT_EQ(probe(root, {}).frame.warnings, std::vector<json>{});
}

TEST_F(WarningsProbe, ToolWarningsComeBeforeServerWarnings) {
  config::Config cfg;
  // a.ts has no root marker above it, so it is this list that brings in the server warning.
  cfg.lsp_auto_install_binaries = {"typescript-language-server"};
  auto msg = probe(project({{".prettierrc", ""}, {"a.ts", ""}}), cfg);
  EXPECT_EQ(summarize(msg.frame.warnings),
            (std::vector<std::string>{"formatter_not_installed typescript prettier",
                                      "lsp typescript-language-server typescript-language-server"}));
  // A server reported through the auto-install list gets the bare install instruction, without the
  // account of searched places that the file-based report puts before it.
  EXPECT_EQ(msg.frame.warnings[1]["hint"], "Install: `npm install -g typescript-language-server typescript`");
}

TEST_F(WarningsProbe, RunSendsOneMessageAndToleratesAClosedChannel) {
  auto [tx, rx] = make_channel<ConfigureWarningsMessage>();
  run_warnings_probe({tx, project({}), config::Config{}, std::nullopt, 10, 3});
  std::optional<ConfigureWarningsMessage> got;
  // try_recv does not wait, so the message has to be in the channel by the time run_warnings_probe
  // returns.
  ASSERT_EQ(rx.try_recv(got), RecvStatus::Value);
  EXPECT_EQ(got->generation, 3u);
  EXPECT_FALSE(got->frame.session_id);
  EXPECT_TRUE(got->frame.warnings.empty());  // nothing to report: still sent, with no warnings

  // Moving the receiver into the block's local destroys it at the closing brace, which closes the
  // channel while tx2 is still in use.
  auto [tx2, rx2] = make_channel<ConfigureWarningsMessage>();
  { auto gone = std::move(rx2); }
  // Nothing is asserted afterwards: the test passes if sending into the closed channel neither
  // throws nor crashes.
  run_warnings_probe({tx2, project({}), config::Config{}, std::nullopt, 10, 4});  // dropped silently
}

TEST(InstallHint, Table) {
  EXPECT_EQ(install_hint("gofmt"), "Install `gofmt` and ensure it is on PATH.");
  // The binary and the package differ in name: pyright-langserver comes with the npm package
  // pyright.
  EXPECT_EQ(install_hint("pyright-langserver"), "Install: `npm install -g pyright`");
  EXPECT_EQ(install_hint("rustfmt"), "Install: `rustup component add rustfmt`");
  // rfind with position 0 can match only at the very start, so a result of 0 means the hint begins
  // with this text.
  EXPECT_EQ(install_hint("go").rfind("Install Go from https://go.dev/dl/, or \xE2\x80\x94 if it's already", 0), 0u);
  // The literal is split after \x94 because a hex escape takes in every hex digit that follows,
  // and the first letter of "ensure" is one.
  EXPECT_NE(install_hint("go").find("installed \xE2\x80\x94" "ensure its bin directory is on PATH (Homebrew typically "
                                    "uses/opt/homebrew/bin"),
            std::string::npos);
}

}  // namespace
}  // namespace qor::format::probe
