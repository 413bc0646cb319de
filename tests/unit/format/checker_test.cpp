// The full check: which checker a file gets (setting, project evidence, which executables exist),
// every outcome as `validation_errors` / `validate_skipped_reason` with its log line (fake
// checkers where a real one cannot show the fault), and the real checkers installed by the
// bootstrap run through the step on small broken projects.

#include "format/checker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "format/format_test_support.h"
#include "support/log_ctx.h"
#include "support/process.h"
#include "support/text.h"
#include "test_paths.h"

namespace qor::format {
namespace {

using qor::test::LogCapture;
using qor::test::ScopedEnv;
using qor::test::TempDir;
using qor::test::write_script;
using qor::test::write_text;
namespace fs = std::filesystem;
using Kind = CheckerSelection::Kind;
using Findings = std::vector<ValidationError>;

// --- selection -------------------------------------------------------------------------------

struct SelectionCase {
  const char* name;
  // Written relative to the project root. The file is not created in this test, so the choice
  // rests on its path, the setting and the project's contents.
  const char* file;
  std::map<std::string, std::string> checker;  // the `checker` setting
  // Keys are paths below the root, so a row can also place evidence in a subdirectory, where it
  // must not count.
  std::map<std::string, std::string> files;    // evidence in the project root
  // An empty list means that no checker can be found, since PATH leads nowhere in this test.
  std::vector<std::string> installed;          // stubs in node_modules/.bin
  // Decides which of the two fields below are compared; for NotConfigured neither is.
  Kind kind;
  std::string tool;                     // Selected: the stub run; NotInstalled: the tool named
  std::vector<std::string> args;        // Selected; "{f}" is the file, "{d}" its directory
};

// The setting comes first, and "off" or an unknown name ends the search there. Next the evidence
// picks one checker, and only then is its executable looked up. So pyrightconfig.json with just
// ruff installed gives NotInstalled for pyright and not a switch to ruff. Go is different:
// staticcheck is tried first and go vet takes its place when it is missing.
TEST(SelectChecker, BySettingEvidenceAndInstalledTools) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty-path").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "");
  // Neither the file nor its directory is passed: tsc and tsgo check the whole project, and
  // findings in other files have to be dropped afterwards.
  const std::vector<std::string> tsc_args = {"--noEmit", "--pretty", "false"};
  // The section header in pyproject.toml is what counts as evidence, in place of a
  // pyrightconfig.json.
  const std::string pyproject_pyright = "[tool.pyright]\nstrict = []\n";
  const SelectionCase cases[] = {
      {"tsconfig gives tsc, whole project", "src/a.ts", {}, {{"tsconfig.json", "{}"}}, {"tsc"}, Kind::Selected, "tsc",
       tsc_args},
      {"biome wins over tsconfig for tsx", "src/a.tsx", {}, {{"biome.json", "{}"}, {"tsconfig.json", "{}"}},
       {"biome", "tsc"}, Kind::Selected, "biome", {"check", "--reporter=json", "{f}"}},
      {"biome.jsonc for javascript", "a.js", {}, {{"biome.jsonc", "{}"}}, {"biome"}, Kind::Selected, "biome",
       {"check", "--reporter=json", "{f}"}},
      {"off beats tsconfig", "a.js", {{"typescript", "off"}}, {{"tsconfig.json", "{}"}}, {"tsc"}, Kind::NotConfigured,
       "", {}},
      {"unknown name is none", "a.py", {{"python", "mypy"}}, {{"pyrightconfig.json", "{}"}}, {"pyright"},
       Kind::NotConfigured, "", {}},
      {"names are case-sensitive", "a.py", {{"python", "Pyright"}}, {}, {"pyright"}, Kind::NotConfigured, "", {}},
      {"configured tsgo", "a.ts", {{"typescript", "tsgo"}}, {}, {"tsgo"}, Kind::Selected, "tsgo", tsc_args},
      {"value not compared with language", "a.py", {{"python", "cargo"}}, {}, {"cargo"}, Kind::Selected, "cargo",
       {"check", "--message-format=json"}},
      {"configured but missing", "a.rs", {{"rust", "cargo"}}, {}, {}, Kind::NotInstalled, "cargo", {}},
      {"pyright preferred, missing, ruff not tried", "a.py", {}, {{"pyrightconfig.json", "{}"}, {"ruff.toml", ""}},
       {"ruff"}, Kind::NotInstalled, "pyright", {}},
      {"pyproject pyright section", "a.py", {}, {{"pyproject.toml", pyproject_pyright}}, {"pyright"}, Kind::Selected,
       "pyright", {"--outputjson", "{f}"}},
      {"pyproject ruff section", "a.py", {}, {{"pyproject.toml", "[tool.ruff]\n"}}, {"ruff"}, Kind::Selected, "ruff",
       {"check", "--output-format=json", "{f}"}},
      {"ruff.lint section alone is no evidence", "a.py", {}, {{"pyproject.toml", "[tool.ruff.lint]\n"}}, {"ruff"},
       Kind::NotConfigured, "", {}},
      {"cargo for Cargo.toml", "src/main.rs", {}, {{"Cargo.toml", ""}}, {"cargo"}, Kind::Selected, "cargo",
       {"check", "--message-format=json"}},
      {"go prefers staticcheck", "cmd/main.go", {}, {{"go.mod", "module x\n"}}, {"staticcheck", "go"}, Kind::Selected,
       "staticcheck", {"-f", "json", "{d}"}},
      {"go falls back to vet silently", "cmd/main.go", {}, {{"go.mod", "module x\n"}}, {"go"}, Kind::Selected, "go",
       {"vet", "{d}"}},
      {"go without either names go", "main.go", {}, {{"go.mod", "module x\n"}}, {}, Kind::NotInstalled, "go", {}},
      {"no evidence", "a.ts", {}, {}, {"tsc", "biome"}, Kind::NotConfigured, "", {}},
      {"evidence only in the root", "a.ts", {}, {{"sub/tsconfig.json", "{}"}}, {"tsc"}, Kind::NotConfigured, "", {}},
  };
  // A root per row keeps the evidence and stubs of earlier rows from influencing the choice.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / ("p" + std::to_string(n++));
    fs::create_directories(root);
    for (const auto& [name, content] : c.files) write_text(root / name, content);
    // The stubs just have to be there; the expected results do not depend on what they would do.
    for (const auto& tool : c.installed) write_script(root / "node_modules/.bin" / tool, "exit 0");
    config::Config cfg;
    cfg.project_root = root;
    cfg.checker = c.checker;
    const fs::path file = root / c.file;
    // The language comes from the path, as it would for a real edit. The assertion guards the
    // dereference in the call below.
    auto lang = parser::detect_lang_from_path(file.string());
    ASSERT_TRUE(lang) << c.name;

    CheckerSelection got = select_checker(file, *lang, cfg);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind == Kind::Selected) {
      // The program must be the full path inside the project and not the bare name, which shows
      // where the lookup found it.
      EXPECT_EQ(got.program, (root / "node_modules/.bin" / c.tool).string()) << c.name;
      std::vector<std::string> want = c.args;
      // A placeholder is replaced only when it is the whole argument. For cmd/main.go, "{d}"
      // becomes the cmd directory below the root, because the Go checkers are given a package and
      // not a single file.
      for (auto& a : want) {
        if (a == "{f}") a = file.string();
        if (a == "{d}") a = file.parent_path().string();
      }
      EXPECT_EQ(got.args, want) << c.name;
    } else if (c.kind == Kind::NotInstalled) {
      EXPECT_EQ(got.tool, c.tool) << c.name;
    }
  }
}

// pyrightconfig.json lies beside the file and pyright is on PATH, yet without a project root this
// evidence is not used. Once the setting names pyright, the same configuration finds it through
// PATH.
TEST(SelectChecker, WithoutProjectRootOnlyTheSettingCounts) {
  TempDir dir;
  write_script(dir / "bin/pyright", "exit 0");
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "");
  write_text(dir / "pyrightconfig.json", "{}");
  // project_root is left unset on purpose; setting it to the temp directory would make
  // pyrightconfig.json count.
  config::Config cfg;
  EXPECT_EQ(select_checker(dir / "a.py", parser::LangId::Python, cfg).kind, Kind::NotConfigured);
  cfg.checker = {{"python", "pyright"}};
  auto got = select_checker(dir / "a.py", parser::LangId::Python, cfg);
  EXPECT_EQ(got.kind, Kind::Selected);
  EXPECT_EQ(got.program, (dir / "bin/pyright").string());
}

// go reads "pkg" as an import path and "./pkg" as a directory, so the prefix has to be added for a
// relative file. A file without a directory part has an empty parent path, which becomes ".".
TEST(SelectChecker, RelativeGoFileGetsADirectoryGoReadsAsAPath) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty-path").string());
  write_script(dir / "node_modules/.bin/go", "exit 0");
  config::Config cfg;
  cfg.project_root = dir.path();
  // The key is the language and the value the checker. Naming go here asks for go vet directly,
  // without trying staticcheck first.
  cfg.checker = {{"go", "go"}};
  EXPECT_EQ(select_checker("pkg/a.go", parser::LangId::Go, cfg).args, (std::vector<std::string>{"vet", "./pkg"}));
  EXPECT_EQ(select_checker("a.go", parser::LangId::Go, cfg).args, (std::vector<std::string>{"vet", "."}));
}

// --- outcomes of the step ----------------------------------------------------------------------

bool logged(const std::string& line) { return LogCapture::has_line("[qor] " + line + "\n"); }

struct OutcomeCase {
  // More than a label: the set-up below compares it with two fixed strings to build the unusual
  // executables, so renaming those rows changes what they test.
  const char* name;
  const char* file;
  const char* tsc_body;  // fake tsc in node_modules/.bin (tsconfig.json is present); null: none
  // nullopt means that the check ran to a usable result, with or without findings.
  std::optional<std::string> reason;
  // Stays empty in the rows that have a reason.
  Findings findings;
  std::string log;  // "{f}" is the edited file, "{p}" the fake's path
};

// The exit status alone does not decide. A failing status with findings for the edited file is a
// normal result, since checkers fail when they find something. A failing status without such
// findings is an error, even if other files had some, and status 0 is accepted with none.
TEST(RunFullCheck, OutcomesAndLogLines) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty-path").string() + ":/usr/bin:/bin");
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "");
  // In the first row three findings are printed, the one for src/b.ts is dropped, and the log says
  // "2 errors" although one of the two is a warning. The row killed by a signal has no exit
  // status, which is logged as -1. The markdown and C rows have a working tsc and a tsconfig.json,
  // so the language alone makes them unsupported.
  const OutcomeCase cases[] = {
      {"findings with a failing status", "src/a.ts",
       "echo 'src/a.ts(1,7): error TS2322: bad'; echo 'src/b.ts(1,1): error TS1: other';"
       "echo 'src/a.ts(2,1): warning W: meh'; echo 'Found 3 errors.'; exit 1",
       std::nullopt, {{"TS2322: bad", "error", 1, 7}, {"W: meh", "warning", 2, 1}}, "validate: {f} ({p}, 2 errors)"},
      {"clean run", "src/a.ts", "exit 0", std::nullopt, {}, "validate: {f} ({p}, 0 errors)"},
      {"findings only in other files, status 0", "src/a.ts", "echo 'src/b.ts(1,1): error TS1: x'", std::nullopt, {},
       "validate: {f} ({p}, 0 errors)"},
      {"failure without anything parsable", "src/a.ts",
       "echo 'Cannot find module typescript' >&2; echo 'at x' >&2; echo '{\"partial\":'; exit 2", "error", {},
       "validate: {f} (skipped: error: checker exited 2 with stderr: Cannot find module typescript | at x; stdout: "
       "{\"partial\":)"},
      {"findings in other files only, failing status", "src/a.ts", "echo 'src/b.ts(1,1): error TS1: x'; exit 1",
       "error", {}, "validate: {f} (skipped: error: checker exited 1 with stdout: src/b.ts(1,1): error TS1: x)"},
      {"silent failure", "src/a.ts", "exit 3", "error", {},
       "validate: {f} (skipped: error: checker exited 3 with no output)"},
      {"killed by a signal", "src/a.ts", "kill -KILL $$", "error", {},
       "validate: {f} (skipped: error: checker exited -1 with no output)"},
      {"interpreter missing is not installed", "src/a.ts", nullptr, "checker_not_installed", {},
       "validate: {f} (skipped: checker_not_installed)"},
      {"cannot be started", "src/a.ts", nullptr, "error", {},
       "validate: {f} (skipped: error: Permission denied (os error 13))"},
      {"no executable", "src/a.ts", nullptr, "checker_not_installed", {},
       "validate: {f} (skipped: checker_not_installed: tsc)"},
      {"no checker for markdown", "README.md", "exit 0", "unsupported_language", {},
       "validate: {f} (skipped: unsupported_language)"},
      {"no checker for C", "a.c", "exit 0", "unsupported_language", {}, "validate: {f} (skipped: unsupported_language)"},
  };
  // Fresh roots again, so a tsc written for one row cannot serve the "no executable" row.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / ("p" + std::to_string(n++));
    write_text(root / "tsconfig.json", "{}");
    // Worked out even when no script is written, because the special rows below and the {p}
    // placeholder need it.
    const fs::path tsc = root / "node_modules/.bin/tsc";
    if (c.tsc_body) {
      write_script(tsc, c.tsc_body);
    } else if (std::string(c.name) == "interpreter missing is not installed") {
      // The file exists and is executable, but the system answers "no such file" when the
      // interpreter on its first line is missing. That looks like a missing program, so the
      // outcome is checker_not_installed, this time without a tool name because the lookup had
      // succeeded.
      write_text(tsc, "#!/nonexistent/interpreter\n");
      ::chmod(tsc.c_str(), 0755);
    } else if (std::string(c.name) == "cannot be started") {
      // Without the execute bit the start is refused with a different system error, and that one
      // is reported as an error with its text.
      write_script(tsc, "exit 0", 0644);
    }
    const fs::path file = root / c.file;
    write_text(file, "let a = 1;\n");
    config::Config cfg;
    cfg.project_root = root;

    // Each row expects a log line, so the capture has to include the debug ones.
    LogCapture logs("debug");
    FullCheckResult got = run_full_check(file, cfg);
    EXPECT_EQ(got.validate_skipped_reason, c.reason) << c.name;
    EXPECT_EQ(got.validation_errors, c.findings) << c.name;
    std::string want = c.log;
    // Both placeholders are three characters long and are replaced once, which is enough because
    // no row repeats one.
    if (auto at = want.find("{f}"); at != std::string::npos) want.replace(at, 3, file.string());
    if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, tsc.string());
    EXPECT_TRUE(logged(want)) << c.name << ": " << ::testing::PrintToString(LogCapture::lines());
  }
}

// Two skipped checks run under the same session: the missing checker is logged with the session in
// front, the unsupported language without it.
TEST(RunFullCheck, SessionPrefixOnWarningsNotOnDebugLines) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty-path").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "");
  // go.mod asks for a Go checker and neither staticcheck nor go can be found, so the reason is a
  // missing tool and not missing evidence.
  write_text(dir / "go.mod", "module x\n");
  write_text(dir / "a.go", "package a\n");
  config::Config cfg;
  cfg.project_root = dir.path();
  // This stays set after the calls it is meant for, so the last line of the test has to clear it.
  log_ctx::set_request_session("ses_x1");
  LogCapture logs("debug");
  EXPECT_EQ(run_full_check(dir / "a.go", cfg).validate_skipped_reason, "checker_not_installed");
  EXPECT_TRUE(logged("[ses_x1] validate: " + (dir / "a.go").string() + " (skipped: checker_not_installed: go)"))
      << ::testing::PrintToString(LogCapture::lines());
  // Just the log line matters here, so the result is dropped. notes.md need not exist, as its
  // extension settles the outcome.
  run_full_check(dir / "notes.md", cfg);
  EXPECT_TRUE(logged("validate: " + (dir / "notes.md").string() + " (skipped: unsupported_language)"));
  // Cleared so that later tests do not get this prefix in their log lines. The checks above use
  // EXPECT and not ASSERT, so a failed one does not skip this step.
  log_ctx::set_request_session(std::nullopt);
}

// The fake would sleep for 30 seconds against a limit of one. The result must be a reason of its
// own and not the error that a killed checker otherwise gives.
TEST(RunFullCheck, TimeLimitGivesTimeout) {
  TempDir dir;
  // The system directories are needed for sleep, which is a program and not a shell builtin;
  // without it the fake would fail at once.
  ScopedEnv path("PATH", (dir / "empty-path").string() + ":/usr/bin:/bin");
  write_text(dir / "Cargo.toml", "");
  write_script(dir / "node_modules/.bin/cargo", "sleep 30");
  config::Config cfg;
  cfg.project_root = dir.path();
  cfg.checker_timeout_secs = 1;
  LogCapture logs("debug");
  FullCheckResult got = run_full_check(dir / "src/main.rs", cfg);
  EXPECT_EQ(got.validate_skipped_reason, "timeout");
  EXPECT_TRUE(got.validation_errors.empty());
  EXPECT_TRUE(logged("validate: " + (dir / "src/main.rs").string() + " (skipped: timeout)"));
}

// --- the failure summary -----------------------------------------------------------------------

TEST(CheckerFailureSummary, PartsInOrder) {
  // stderr comes before stdout, then the note about truncation, and a stream of nothing but white
  // space is left out. Each stream shows at most its last three lines: e1 to e5 gives "e3 | e4 |
  // e5". Empty lines count among them, so "only", two empty lines and "last" show as two empty
  // places and "last". A carriage return at the end of a line is removed.
  struct Case {
    std::string out, err;
    bool truncated;
    std::string want;
  } cases[] = {
      {"", "", false, "no output"},
      {" \n\t\n", "\r\n ", false, "no output"},
      {"", "", true, "output truncated"},
      {"o1\r\no2\n", "e1\ne2\ne3\ne4\ne5\n", true, "stderr: e3 | e4 | e5; stdout: o1 | o2; output truncated"},
      {"only\n\n\nlast", "", false, "stdout:  |  | last"},
  };
  for (const auto& c : cases) EXPECT_EQ(checker_failure_summary(c.out, c.err, c.truncated), c.want) << c.want;
}

TEST(CheckerFailureSummary, TailIsCutToItsLast500BytesOnACharacterBoundary) {
  // No value, rather than an empty string, is what marks a stream without visible text.
  EXPECT_EQ(output_tail("   "), std::nullopt);
  std::string ascii(600, 'x');
  // 600 bytes are cut to 500. The ellipsis marks the cut and comes on top of the 500.
  EXPECT_EQ(*output_tail(ascii), "…" + std::string(500, 'x'));
  // 2-byte characters: a cut 500 bytes from the end falls inside one and moves forward.
  std::string wide = "a";
  // One byte and 300 characters of two bytes make 601 bytes, so the cut is at offset 101.
  // Characters start at the odd offsets here, so nothing is split and all 500 bytes stay.
  for (int i = 0; i < 300; ++i) wide += "é";
  std::string tail = *output_tail(wide);
  EXPECT_EQ(tail, "…" + std::string(wide.end() - 500, wide.end()));
  std::string odd = "ab";
  for (int i = 0; i < 300; ++i) odd += "é";
  odd += "z";  // the byte 500 from the end is now a continuation byte
  // 2 + 600 + 1 = 603 bytes put the cut at offset 103, while characters start at even offsets. It
  // moves on to 104, so 499 bytes are left: a character is dropped rather than split.
  EXPECT_EQ(*output_tail(odd), "…" + std::string(odd.end() - 499, odd.end()));
}

// --- the real checkers on broken projects ------------------------------------------------------

const fs::path kProjects = fs::path(::qor::test::fixtures_dir()) / "checkers/projects";
// Two levels above the fixtures, then tools/node_modules. The projects below get a link to it, so
// the checkers are found as if installed there.
const fs::path kToolsModules = fs::path(::qor::test::fixtures_dir()).parent_path().parent_path() / "tools/node_modules";

struct RealCase {
  // A directory below kProjects, and also the name of the copied root and the start of the test's
  // name.
  const char* project;
  const char* file;
  // When empty, the files in the project decide on the checker.
  std::map<std::string, std::string> checker;
  Findings expected;
};

// Copies a broken project into a fresh root whose node_modules is the repo's pinned tools.
fs::path prepare(const TempDir& dir, const RealCase& c) {
  // The root lies inside `dir`, so the caller has to keep that object for as long as it uses the
  // path.
  fs::path root = dir / c.project;
  // Checkers may write into the project, as cargo does with its target directory, so they work on
  // a copy and the fixtures stay unchanged.
  fs::copy(kProjects / c.project, root, fs::copy_options::recursive);
  // A link avoids copying the large directory. It cannot be made if the copied project already has
  // an entry called node_modules.
  fs::create_directory_symlink(kToolsModules, root / "node_modules");
  return root;
}

class RealCheckerTest : public testing::TestWithParam<RealCase> {};

// The whole step runs with nothing faked: selection, start, parsing and filtering. PATH is left
// alone, so a checker that is not in node_modules can come from the machine.
TEST_P(RealCheckerTest, ReportsTheEditedFilesFindings) {
  const auto& c = GetParam();
  TempDir dir;
  // Checked before the project is prepared, because a link to a missing directory can be created
  // without an error and the test would then fail later with a less helpful reason.
  ASSERT_TRUE(fs::exists(kToolsModules / ".bin/tsc")) << "run scripts/bootstrap to install the checkers";
  fs::path root = prepare(dir, c);
  config::Config cfg;
  cfg.project_root = root;
  cfg.checker = c.checker;
  LogCapture logs("debug");
  FullCheckResult got = run_full_check(root / c.file, cfg);
  // A skipped check also has an empty list of findings, so the reason is compared first, and the
  // captured log is printed to show what went wrong.
  EXPECT_EQ(got.validate_skipped_reason, std::nullopt) << ::testing::PrintToString(LogCapture::lines());
  EXPECT_EQ(got.validation_errors, c.expected);
}

const Findings kGoVetFindings = {{"self-assignment of x to x", "error", 9, 2},
                                 {"fmt.Printf format %d has arg name of wrong type string", "error", 7, 2}};

// The ts project runs twice: its own files lead to tsc, and the setting turns the second run over
// to tsgo with the same findings expected. The go project names go in the setting, as staticcheck
// would otherwise be preferred where it is installed.
INSTANTIATE_TEST_SUITE_P(
    Installed, RealCheckerTest,
    testing::Values(
        RealCase{"ts", "src/broken.ts", {},
                 {{"TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.", "error", 5, 30},
                  {"TS2322: Type 'number' is not assignable to type 'string'.", "error", 6, 7}}},
        RealCase{"ts", "src/broken.ts", {{"typescript", "tsgo"}},
                 {{"TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.", "error", 5, 30},
                  {"TS2322: Type 'number' is not assignable to type 'string'.", "error", 6, 7}}},
        RealCase{"py", "broken.py", {},
                 {{"Argument of type \"Literal['2']\" cannot be assigned to parameter \"b\" of type \"int\" in "
                   "function \"add\"\n\u00a0\u00a0\"Literal['2']\" is not assignable to \"int\"",
                   "error", 5, 21},
                  {"Type \"int\" is not assignable to declared type \"str\"\n\u00a0\u00a0\"int\" is not assignable to "
                   "\"str\"",
                   "error", 6, 14},
                  {"\"undefined_name\" is not defined", "error", 7, 7}}},
        RealCase{"biome", "broken.js", {},
                 {{"This variable unused is unused.", "warning", 2, 5},
                  {"Using == may be unsafe if you are relying on type coercion.", "error", 3, 7},
                  {"This is an unexpected use of the debugger statement.", "error", 4, 3},
                  {"Comparing to itself is potentially pointless.", "error", 6, 23},
                  {"Formatter would have printed the following content:", "error", 0, 0}}},
        RealCase{"rust", "src/main.rs", {}, {{"mismatched types", "error", 5, 22}}},
        // A package of two files: main.go uses a function of util.go, which must not read as undeclared.
        RealCase{"go", "main.go", {{"go", "go"}}, kGoVetFindings}),
    [](const auto& info) {
      // The project name alone would give "ts" twice, and test names must be unique. Adding the
      // configured checker makes the second one "ts_tsgo".
      std::string name = info.param.project;
      return info.param.checker.empty() ? name : name + "_" + info.param.checker.begin()->second;
    });

// Runs apart from the table above because the name of the executable differs between systems and
// has to be looked up first.
TEST(RealStaticcheck, ChecksTheFilesPackage) {
  // Debian installs staticcheck as go-staticcheck; the project's node_modules/.bin names it.
  auto installed = process::run("sh", {"-c", "command -v staticcheck || command -v go-staticcheck"});
  ASSERT_TRUE(installed && installed->success()) << "run scripts/bootstrap to install staticcheck";
  // The shell prints the path with a newline at its end, which would otherwise become part of the
  // link's target.
  std::string program(text::trim_whitespace(installed->out));
  TempDir dir;
  fs::path root = dir / "go";
  fs::copy(kProjects / "go", root, fs::copy_options::recursive);
  fs::create_directories(root / "node_modules/.bin");
  // The link has to be called staticcheck, whatever its target is called: the lookup searches for
  // this name, and the base name also picks the parser.
  fs::create_symlink(program, root / "node_modules/.bin/staticcheck");
  // No checker is set, so the project's files decide, and for a Go module staticcheck is tried
  // before go vet.
  config::Config cfg;
  cfg.project_root = root;
  FullCheckResult got = run_full_check(root / "main.go", cfg);
  EXPECT_EQ(got.validate_skipped_reason, std::nullopt);
  EXPECT_EQ(got.validation_errors, (Findings{{"SA5009: Printf format %d has arg #1 of wrong type string", "error", 7, 13},
                                             {"SA4018: self-assignment of x to x", "error", 9, 2}}));
}

}  // namespace
}  // namespace qor::format
