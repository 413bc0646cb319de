// The formatting step: every outcome as `formatted` / `format_skipped_reason` with its log line,
// using fake formatters for refusals, failures and time-outs, and the real formatters installed
// by the bootstrap to show that a formatted file ends up exactly as the formatter itself makes it.

#include "format/auto_format.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "bridge_test_support.h"
#include "format/format_test_support.h"
#include "support/process.h"
#include "test_paths.h"

namespace qor::format {
namespace {

using namespace qor::test;
namespace fs = std::filesystem;

// The prefix and the newline are added here, so callers pass just the message text; a test that
// wrote them itself would look for a doubled prefix.
bool logged(const std::string& message) { return LogCapture::has_line("[qor] " + message + "\n"); }

// A label for failure messages. Each row of the table is turned into a small project with its own
// root.
struct FakeCase {
  const char* name;
  const char* file;
  std::map<std::string, std::string> files;
  const char* biome_body;  // fake biome in node_modules/.bin; null: none
  // nullopt means the formatter ran: the test derives the expected `formatted` flag from this
  // field, so a row cannot ask for both a success and a reason.
  std::optional<std::string> reason;
  std::string log;  // the line logged; empty: none expected beyond debug
};

TEST(AutoFormat, OutcomesAndLogLines) {
  TempDir dir;
  // This directory is not created, so a formatter installed on the machine cannot be found through
  // PATH; the "not installed" rows depend on that. The fake scripts get by with shell builtins
  // such as echo, printf and kill.
  ScopedEnv path("PATH", (dir / "empty-path").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");
  const std::map<std::string, std::string> biome = {{"biome.json", "{}"}};
  // Exit status 0 counts as formatted even with text on stderr. After a failing status stderr
  // decides: an exclusion phrase on any of its lines gives formatter_excluded_path, anything else
  // gives error. The log shows the first stderr line, trimmed, so the row with the phrase on its
  // second line still logs "warning". With stderr empty the text is "unknown", whatever stdout
  // holds.
  const FakeCase cases[] = {
      {"formatter ran", "a.ts", biome, "echo 'hint: style' >&2; exit 0", std::nullopt, "format: {f} ({p})"},
      {"excluded, phrase in any case", "a.ts", biome, "echo 'No files were processed in the specified paths.  ' >&2; echo more >&2; exit 1",
       "formatter_excluded_path",
       "format: {f} (skipped: formatter_excluded_path; stderr: No files were processed in the specified paths.)"},
      {"excluded, phrase on a later line", "a.ts", biome, "printf 'warning\\nfile is ignored by the configuration\\n' >&2; exit 1",
       "formatter_excluded_path", "format: {f} (skipped: formatter_excluded_path; stderr: warning)"},
      {"silent failure", "a.ts", biome, "exit 2", "error", "format: {f} (skipped: error: unknown)"},
      {"phrase only on stdout", "a.ts", biome, "echo 'no files were processed'; exit 1", "error",
       "format: {f} (skipped: error: unknown)"},
      {"failure with a message", "a.ts", biome, "echo '  syntax error at 1:1  ' >&2; exit 1", "error",
       "format: {f} (skipped: error: syntax error at 1:1)"},
      {"killed by a signal", "a.ts", biome, "kill -SEGV $$", "error", "format: {f} (skipped: error: unknown)"},
      {"not installed", "a.ts", biome, nullptr, "formatter_not_installed",
       "format: {f} (skipped: formatter_not_installed: biome)"},
      {"go module without gofmt", "a.go", {{"go.mod", "module x\n"}}, nullptr, "formatter_not_installed",
       "format: {f} (skipped: formatter_not_installed: gofmt)"},
      {"no evidence", "a.py", {}, nullptr, "no_formatter_configured", ""},
      {"markdown", "a.md", biome, "exit 0", "unsupported_language", ""},
      {"no extension", "Makefile", biome, "exit 0", "unsupported_language", ""},
  };
  // Separate roots p0, p1 and so on keep one row's evidence files and scripts out of the next
  // row's project.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / ("p" + std::to_string(n++));
    fs::create_directories(root);
    for (const auto& [name, content] : c.files) write_text(root / name, content);
    // A null body leaves the project without the script. With evidence present that must give
    // formatter_not_installed, without evidence no_formatter_configured.
    if (c.biome_body) write_script(root / "node_modules/.bin/biome", c.biome_body);
    config::Config cfg;
    cfg.project_root = root;
    const fs::path file = root / c.file;
    write_text(file, "x\n");

    // At info level debug lines are left out, so a row with an empty log can demand that nothing
    // at all was captured.
    LogCapture logs("info");
    auto got = auto_format(file, cfg);
    EXPECT_EQ(got.formatted, !c.reason) << c.name;
    EXPECT_EQ(got.format_skipped_reason, c.reason) << c.name;
    std::string want = c.log;
    // The paths are known only once the row has its root, so the table writes {f} for the edited
    // file and {p} for the fake biome; 3 is the length of either placeholder.
    if (auto at = want.find("{f}"); at != std::string::npos) want.replace(at, 3, file.string());
    if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, (root / "node_modules/.bin/biome").string());
    if (want.empty()) {
      EXPECT_TRUE(LogCapture::lines().empty()) << c.name << ": " << ::testing::PrintToString(LogCapture::lines());
    } else {
      EXPECT_TRUE(logged(want)) << c.name << ": " << ::testing::PrintToString(LogCapture::lines());
    }
  }
}

// The project has biome.json and a fake biome that would succeed, so format_on_edit is what stops
// the run. The reason is the same as for a project without evidence, and the trace level makes
// even low-level log lines break the test.
TEST(AutoFormat, SwitchedOffLogsNothingAndSkipsDetection) {
  TempDir dir;
  auto cfg = fake_tool_project(dir.path(), "biome.json", "biome", "touch ran; exit 0");
  cfg.format_on_edit = false;
  LogCapture logs("trace");
  auto got = auto_format(dir / "a.ts", cfg);
  EXPECT_FALSE(got.formatted);
  EXPECT_EQ(got.format_skipped_reason, "no_formatter_configured");
  EXPECT_TRUE(LogCapture::lines().empty());
  // The fake would create this file in its working directory, so its absence is the sign that it
  // was not started.
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The fake starts a child of its own and waits for it, so ending just the direct child would leave
// the grandchild running. a.rs is not created, since the fake does not read it.
TEST(AutoFormat, TimeoutKillsTheFormatterGroup) {
  TempDir dir;
  write_text(dir / "Cargo.toml", "");
  write_script_with_grandchild(dir.path(), "node_modules/.bin/rustfmt", "wait");
  config::Config cfg;
  cfg.project_root = dir.path();
  cfg.formatter_timeout_secs = 1;
  LogCapture logs("info");
  auto got = auto_format(dir / "a.rs", cfg);
  EXPECT_EQ(got.format_skipped_reason, "timeout");
  EXPECT_TRUE(logged("format: " + (dir / "a.rs").string() + " (skipped: timeout)"));
  // The reason would read "timeout" even if the grandchild had survived, so its process is checked
  // by pid.
  EXPECT_TRUE(process_gone(grandchild_pid(dir.path())));
}

// The two halves share one project and must run in this order. The first call makes the lookup
// remember the path that the second call then fails to start. With a fresh project the lookup
// itself would find nothing, and the log line would carry the tool name, as in the "not installed"
// row above.
TEST(AutoFormat, StartFailures) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty-path").string());
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");
  write_text(dir / ".prettierrc", "{}");
  config::Config cfg;
  cfg.project_root = dir.path();
  const std::string file = (dir / "a.ts").string();

  // A project-local entry that is not executable is still chosen; starting it is refused.
  write_script(dir / "node_modules/.bin/prettier", "exit 0", 0644);
  {
    LogCapture logs("info");
    EXPECT_EQ(auto_format(file, cfg).format_skipped_reason, "error");
    EXPECT_TRUE(logged("format: " + file + " (skipped: error: Permission denied (os error 13))"));
  }
  // The lookup remembers the path for a minute; when the executable vanishes meanwhile, the start
  // reports it as not installed, without a tool name.
  fs::remove(dir / "node_modules/.bin/prettier");
  {
    LogCapture logs("info");
    EXPECT_EQ(auto_format(file, cfg).format_skipped_reason, "formatter_not_installed");
    EXPECT_TRUE(logged("format: " + file + " (skipped: formatter_not_installed)"));
  }
}

// A phrase may stand anywhere in the text, also on a later line. "no files processed" shows that a
// near miss does not count: it lacks the "were" of the first phrase.
TEST(IsExcludedPathMessage, SixPhrasesAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"No files were processed", true},
      {"x\nThe file is IGNORED BY THE CONFIGURATION.", true},
      {"error: Expected at least one target file", true},
      {"No files found matching the given patterns", true},
      {"No files matching the pattern were found", true},
      {"error: No Python files found", true},
      {"no files processed", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_excluded_path_message(text), want) << text;
}

// Real formatters: the file auto_format leaves behind equals the same input formatted by the
// formatter run directly.
struct RealCase {
  // Also the command for the direct run, so it must be found on the PATH that the test sets.
  const char* formatter;
  const char* file;
  // These files pick the formatter and hold settings it reads, such as no semicolons for prettier
  // or 60 columns for black.
  std::map<std::string, std::string> files;
  std::string input;
  std::vector<std::string> direct_args;  // the direct run, with the copy's path appended
};

TEST(AutoFormat, RealFormattersRewriteTheFileAsTheyWould) {
  // Two levels up from the fixtures, then down into the tools: a fixtures directory
  // R/tests/fixtures would give R/tools/node_modules/.bin.
  const fs::path tools_bin = fs::path(::qor::test::fixtures_dir()).parent_path().parent_path() / "tools/node_modules/.bin";
  // The repository's tools come first, so they win over a system copy of the same name; the system
  // directories supply the rest.
  ScopedEnv path("PATH", tools_bin.string() + ":/usr/bin:/bin");
  ScopedEnv off("QOR_DISABLE_WELL_KNOWN_LOOKUP", "1");
  const RealCase cases[] = {
      {"prettier", "src/a.ts", {{".prettierrc", "{\"semi\": false}\n"}}, "const  a = {b:1,\n c:[1,2]};;\n", {"--write"}},
      {"biome", "a.js", {{"biome.json", "{}\n"}}, "function f( x ){return x+1}\n", {"format", "--write"}},
      {"rustfmt", "src/main.rs", {{"Cargo.toml", "[package]\nname = \"x\"\n"}}, "fn main(){let v=vec![1,2];println!(\"{:?}\",v);}\n", {}},
      {"gofmt", "main.go", {{"go.mod", "module x\n\ngo 1.19\n"}}, "package main\nfunc main(){\nx:=1\n_=x}\n", {"-w"}},
      {"black", "a.py", {{"pyproject.toml", "[tool.black]\nline-length = 60\n"}}, "def f(a,b):\n  return {'a':a,'b':b}\n", {"-q"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) write_text(dir / name, content);
    write_text(dir / c.file, c.input);
    // The copy lies in the same project and keeps its extension, so the same settings and language
    // apply. The prefix keeps it apart from the edited file: a.js becomes direct_a.js.
    const fs::path copy = dir / (std::string("direct_") + fs::path(c.file).filename().string());
    write_text(copy, c.input);
    config::Config cfg;
    cfg.project_root = dir.path();

    auto got = auto_format(dir / c.file, cfg);
    ASSERT_TRUE(got.formatted) << c.formatter << ": " << got.format_skipped_reason.value_or("");

    process::Options in_root;
    // The direct run starts in the project root, so a formatter that looks for settings from its
    // working directory finds the project's own.
    in_root.cwd = dir.path();
    auto args = c.direct_args;
    args.push_back(copy.string());
    auto direct = process::run(c.formatter, args, in_root);
    // `direct` is empty when the program could not be started at all, which is why the message
    // comes from the error in that case and from stderr otherwise.
    ASSERT_TRUE(direct && direct->success()) << c.formatter << (direct ? direct->err : direct.error().message);
    const std::string formatted = read_text(dir / c.file);
    // Without this check two untouched files would be equal too, and the comparison below would
    // pass with no formatting done.
    EXPECT_NE(formatted, c.input) << c.formatter << " left the file as it was";
    EXPECT_EQ(formatted, read_text(copy)) << c.formatter;
  }
}

}  // namespace
}  // namespace qor::format
