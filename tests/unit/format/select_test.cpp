// Formatter selection: the `formatter` setting by language key, detection by the project root's
// configuration files, the order of candidates, which missing tool is reported, and the ruff
// version probe. Tools are fakes in the project's node_modules/.bin; nothing else is on PATH.

#include "format/select.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "format/format_test_support.h"

namespace qor::format {
namespace {

using qor::test::ScopedEnv;
using qor::test::TempDir;
using qor::test::write_script;
using qor::test::write_text;
namespace fs = std::filesystem;
using Kind = FormatterSelection::Kind;

// One row is one throwaway project plus the outcome expected from it. `tool` is checked for
// Selected and NotInstalled rows, `args_before` for Selected rows alone; a NotConfigured row
// checks nothing beyond its kind, so both stay empty there.
struct Case {
  const char* name;
  const char* file;                          // relative to the project root
  // Names may contain directories, as "sub/biome.json" does, because write_text creates the
  // parents.
  std::map<std::string, std::string> files;  // project files: name -> content
  // Everything after the first '=' is printed by the fake as it stands, so "ruff=ruff 0.4.8"
  // prints "ruff 0.4.8". An entry without '=' exits 0 and prints nothing.
  std::vector<std::string> tools;            // fakes in node_modules/.bin; "ruff=0.4.8" sets ruff's version
  // Copied unchanged into the configuration's `formatter`. The key is not always the file's own
  // language: the "setting none" row switches off a.js through "typescript".
  std::map<std::string, std::string> setting;
  Kind want;
  std::string tool;                      // Selected: the program's file name; NotInstalled: the tool
  std::vector<std::string> args_before;  // Selected: the arguments before the file's path
};

// Rows that hold several markers or tools pin down precedence. A missing goimports falls through
// to gofmt, but a ruff that is too old ends the search even with black installed, and it is
// reported with the same NotInstalled kind as an absent tool. The ruff rows 0.1.1 and 0.1.2 sit on
// either side of the lowest accepted version.
const Case kCases[] = {
    {"biome.json", "a.ts", {{"biome.json", "{}"}}, {"biome", "prettier"}, {}, Kind::Selected, "biome", {"format", "--write"}},
    {"biome.jsonc for tsx", "a.tsx", {{"biome.jsonc", "{}"}}, {"biome"}, {}, Kind::Selected, "biome", {"format", "--write"}},
    {"biome wins over prettier, and is reported missing",
     "a.ts", {{"biome.json", "{}"}, {".prettierrc", "{}"}}, {"prettier"}, {}, Kind::NotInstalled, "biome", {}},
    {"oxfmt", "a.js", {{".oxfmtrc.json", "{}"}}, {"oxfmt"}, {}, Kind::Selected, "oxfmt", {"--write"}},
    {"prettier config file", "a.js", {{"prettier.config.mjs", ""}}, {"prettier"}, {}, Kind::Selected, "prettier", {"--write"}},
    {"deno", "a.ts", {{"deno.jsonc", "{}"}}, {"deno"}, {}, Kind::Selected, "deno", {"fmt"}},
    {"no evidence, no formatting", "a.ts", {}, {"biome", "prettier"}, {}, Kind::NotConfigured, "", {}},
    {"a marker below the root does not count", "a.ts", {{"sub/biome.json", "{}"}}, {"biome"}, {}, Kind::NotConfigured, "", {}},
    {"setting none beats detection", "a.js", {{"biome.json", "{}"}}, {"biome"}, {{"typescript", "none"}}, Kind::NotConfigured, "", {}},
    {"setting false", "a.ts", {{"biome.json", "{}"}}, {"biome"}, {{"typescript", "false"}}, Kind::NotConfigured, "", {}},
    {"there is no javascript key", "a.js", {{"biome.json", "{}"}}, {"biome", "prettier"}, {{"javascript", "prettier"}},
     Kind::Selected, "biome", {"format", "--write"}},
    {"the setting applies whatever the language", "a.py", {}, {"prettier"}, {{"python", "prettier"}}, Kind::Selected, "prettier", {"--write"}},
    {"a setting names its formatter even without markers", "a.ts", {}, {"biome"}, {{"typescript", "biome"}},
     Kind::Selected, "biome", {"format", "--write"}},
    {"names are case-sensitive", "a.rs", {{"Cargo.toml", ""}}, {"rustfmt"}, {{"rust", "Rustfmt"}}, Kind::NotConfigured, "", {}},
    {"unknown names are not configured", "a.rs", {{"Cargo.toml", ""}}, {"rustfmt"}, {{"rust", "cargo-fmt"}}, Kind::NotConfigured, "", {}},
    {"Cargo.toml", "src/a.rs", {{"Cargo.toml", ""}}, {"rustfmt"}, {}, Kind::Selected, "rustfmt", {}},
    {"rust without Cargo.toml", "a.rs", {}, {"rustfmt"}, {}, Kind::NotConfigured, "", {}},
    {"go: goimports first", "a.go", {{"go.mod", ""}}, {"goimports", "gofmt"}, {}, Kind::Selected, "goimports", {"-w"}},
    {"go: gofmt when goimports is missing", "a.go", {{"go.mod", ""}}, {"gofmt"}, {}, Kind::Selected, "gofmt", {"-w"}},
    {"go: neither, gofmt is reported", "a.go", {{"go.mod", ""}}, {}, {}, Kind::NotInstalled, "gofmt", {}},
    {"go setting gofmt does not fall back to goimports", "a.go", {{"go.mod", ""}}, {"goimports"}, {{"go", "gofmt"}},
     Kind::NotInstalled, "gofmt", {}},
    {"ruff.toml", "a.py", {{"ruff.toml", ""}}, {"ruff=ruff 0.4.8"}, {}, Kind::Selected, "ruff", {"format"}},
    {"[tool.ruff] in pyproject", "a.py", {{"pyproject.toml", "[tool.ruff]\nline-length = 90\n"}}, {"ruff=ruff 1.0.0"}, {},
     Kind::Selected, "ruff", {"format"}},
    {"[tool.ruff] inside a comment counts", "a.py", {{"pyproject.toml", "# [tool.ruff]\n"}}, {"ruff=ruff 0.1.2"}, {},
     Kind::Selected, "ruff", {"format"}},
    {"ruff too old: reported, black not tried", "a.py", {{".ruff.toml", ""}}, {"ruff=ruff 0.1.1", "black"}, {},
     Kind::NotInstalled, "ruff", {}},
    {"ruff that prints no version", "a.py", {{"ruff.toml", ""}}, {"ruff=oops"}, {}, Kind::NotInstalled, "ruff", {}},
    {"[tool.ruff.lint] alone is no ruff section; black", "a.py",
     {{"pyproject.toml", "[tool.ruff.lint]\nselect = []\n[tool.black]\n"}}, {"ruff=ruff 0.4.8", "black"}, {},
     Kind::Selected, "black", {}},
    {"python without evidence", "a.py", {{"pyproject.toml", "[project]\n"}}, {"ruff=ruff 0.4.8", "black"}, {},
     Kind::NotConfigured, "", {}},
};

// Builds each row's project on disk, runs select_formatter on it and compares only the fields that
// belong to the expected kind.
TEST(SelectFormatter, SettingAndProjectMarkers) {
  TempDir dir;
  // This directory is not created, so PATH offers no tool. Together with the next line it keeps a
  // formatter installed on the developer's machine from turning a NotInstalled row into Selected.
  ScopedEnv path("PATH", (dir / "empty-path").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");
  int n = 0;
  for (const auto& c : kCases) {
    // A root of its own per case: the lookup and ruff caches are keyed by it.
    const fs::path root = dir / ("p" + std::to_string(n++));
    // Makes the root exist even for a row with neither files nor tools.
    fs::create_directories(root);
    for (const auto& [name, content] : c.files) write_text(root / name, content);
    for (const auto& tool : c.tools) {
      auto eq = tool.find('=');
      // The text lands inside single quotes in the shell script, so a row's version text must not
      // contain a single quote itself.
      std::string body = eq == std::string::npos ? "exit 0" : "echo '" + tool.substr(eq + 1) + "'";
      // Without '=', `eq` is npos and substr(0, npos) gives the whole entry as the file name.
      write_script(root / "node_modules/.bin" / tool.substr(0, eq), body);
    }
    config::Config cfg;
    cfg.project_root = root;
    cfg.formatter = c.setting;
    // The source file itself is not created; language detection and selection get only its path.
    const fs::path file = root / c.file;
    auto lang = parser::detect_lang_from_path(file.native());
    // Must be an ASSERT, since `lang` is dereferenced below. A failure leaves the whole test, so
    // later rows do not run, whereas the EXPECTs let them continue.
    ASSERT_TRUE(lang) << c.name;

    auto got = select_formatter(file, *lang, cfg);
    EXPECT_EQ(got.kind, c.want) << c.name;
    if (c.want == Kind::Selected) {
      // Comparing the full path also shows that the tool came from this row's own root.
      EXPECT_EQ(got.program, (root / "node_modules/.bin" / c.tool).string()) << c.name;
      auto want_args = c.args_before;
      // The file's path is expected last. For rustfmt and black, whose `args_before` is empty, it
      // is the only argument.
      want_args.push_back(file.string());
      EXPECT_EQ(got.args, want_args) << c.name;
    } else if (c.want == Kind::NotInstalled) {
      EXPECT_EQ(got.tool, c.tool) << c.name;
    }
  }
}

// `project_root` stays unset here, so there are no markers to detect and tools can come only from
// PATH.
TEST(SelectFormatter, WithoutProjectRootOnlyTheSettingSelects) {
  TempDir dir;
  write_script(dir / "bin/rustfmt", "exit 0");
  write_script(dir / "bin/biome", "exit 0");
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");
  config::Config cfg;
  cfg.formatter = {{"rust", "rustfmt"}};
  auto rust = select_formatter("/tmp/x.rs", parser::LangId::Rust, cfg);
  EXPECT_EQ(rust.kind, Kind::Selected);
  EXPECT_EQ(rust.program, (dir / "bin/rustfmt").string());
  // biome is on PATH and no setting names a TypeScript formatter, so this result comes from the
  // lack of a choice and not from a missing tool.
  EXPECT_EQ(select_formatter("/tmp/x.ts", parser::LangId::TypeScript, cfg).kind, Kind::NotConfigured);
}

TEST(RuffVersion, OnlyZeroOneTwoAndNewerCanFormat) {
  // Three numeric parts are required, so "0.1" and "0.1." fail, while a fourth part such as
  // ".dev1" does no harm. A leading '+' is accepted and '-' is not. 4294967296 is 2^32, one past
  // the largest 32-bit unsigned value; the row expects refusal, not a minor version far above 1.
  const std::pair<const char*, bool> cases[] = {
      {"ruff 0.1.2", true},   {"0.1.2", true},         {"ruff 0.2.0", true},       {"ruff 1.0.0\n", true},
      {"  ruff 0.4.8  ", true}, {"ruff +0.+1.+2", true}, {"ruff 0.5.0.dev1", true},  {"ruff 0.1.1", false},
      {"ruff 0.0.289", false}, {"ruff 0.1", false},    {"ruff 0.1.x", false},      {"ruff 0.1.", false},
      {"ruff0.4.8", false},   {"ruff 0.-1.2", false},  {"ruff 0.4294967296.0", false}, {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ruff_version_can_format(text), want) << text;
}

TEST(ProjectProbes, FilesAndPyprojectSections) {
  TempDir dir;
  // A directory with a marker's name counts as much as a file.
  fs::create_directories(dir / "dir-marker");
  write_text(dir / "pyproject.toml", "[tool.black]\nx = 1\n");
  // One match is enough, even after a name that is absent.
  EXPECT_TRUE(project_has_any_file(dir.path(), {"nope", "dir-marker"}));
  EXPECT_FALSE(project_has_any_file(dir.path(), {"nope"}));
  // pyproject.toml does exist in `dir`; without a root the answer is still false.
  EXPECT_FALSE(project_has_any_file(std::nullopt, {"pyproject.toml"}));
  EXPECT_TRUE(pyproject_has_tool_section(dir.path(), "black"));
  EXPECT_FALSE(pyproject_has_tool_section(dir.path(), "ruff"));
  EXPECT_FALSE(pyproject_has_tool_section(std::nullopt, "black"));
  // 0xFF cannot occur in UTF-8. The section header is intact and precedes the bad byte, yet the
  // whole file is expected to be refused. The same root answered true above, so this also needs
  // the file to be read afresh on each call.
  write_text(dir / "pyproject.toml", "[tool.black]\n\xFF\n");
  EXPECT_FALSE(pyproject_has_tool_section(dir.path(), "black")) << "not UTF-8";
}

}  // namespace
}  // namespace qor::format
