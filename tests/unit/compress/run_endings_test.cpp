// What real tools printed in runs that failed, timed out or passed (tests/fixtures/compress/endings,
// written by its capture.py), each told with the status and exit code its run had, through the
// whole pipeline: the text shown never reads as a success over a failure, a silent failure says how
// it ended, and a text that leaves part of the output out says so.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compress/pipeline.h"
#include "compressors/compress_fixtures.h"
#include "support/text.h"

namespace qor::compress {
namespace {

struct Ending {
  const char* file;  // under tests/fixtures/compress/
  const char* command;
  const char* status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::string> shows;  // each stands in the text shown
  std::vector<std::string> hides;  // none does
  bool cut = false;                // the result says it left output out
};

// Texts that say a tool succeeded.
const std::vector<std::string> kSuccessTexts = {
    "go build: ok", "go vet: clean", "No errors.", "prettier: formatted", "mypy: clean", "make: ok", "eslint: no issues",
};

const Ending kEndings[] = {
    // Silent failures and time-outs say how the run ended.
    {"endings/go_build_quiet_failure.txt", "go build ./... 2>/dev/null", "completed", 2, {}, {"no output; exit 2"}, {}},
    {"endings/go_vet_quiet_failure.txt", "go vet ./... 2>/dev/null", "completed", 2, {}, {"no output; exit 2"}, {}},
    {"endings/tsc_quiet_failure.txt", "npx tsc --noEmit -p . > /dev/null", "completed", 2, {}, {"no output; exit 2"}, {}},
    {"endings/tsc_timed_out.txt", "sleep 5; npx tsc --noEmit -p .", "timed_out", 124, 1000,
     {"no output; timed out after 1 s"}, {}},
    {"endings/prettier_timed_out.txt", "sleep 5; npx prettier --write .", "timed_out", 124, 1000,
     {"no output; timed out after 1 s"}, {}},
    {"endings/mypy_quiet_failure.txt", "mypy bad.py > /dev/null", "completed", 1, {}, {"no output; exit 1"}, {}},
    {"endings/make_question.txt", "make -q", "completed", 1, {}, {"no output; exit 1"}, {}},
    // The same silence after a success is summed up.
    {"endings/go_build_ok.txt", "go build ./...", "completed", 0, {}, {"go build: ok"}, {}},
    {"endings/tsc_clean.txt", "npx tsc --noEmit -p .", "completed", 0, {}, {"No errors."}, {}},
    // A test runner stopped before its tests keeps what stopped it.
    {"endings/pytest_conftest_broke.txt", "pytest -q", "completed", 4, {},
     {"ImportError while loading conftest", "E   RuntimeError: conftest broke"}, {}},
    {"endings/pytest_missing_file.txt", "pytest -q tests/does_not_exist.py", "completed", 4, {},
     {"ERROR: file or directory not found: tests/does_not_exist.py"}, {}},
    {"endings/pytest_no_such_flag.txt", "pytest -q --no-such-flag", "completed", 4, {},
     {"ERROR: usage: pytest", "unrecognized arguments: --no-such-flag"}, {}},
    {"endings/pytest_one_failure.txt", "pytest -q", "completed", 1, {}, {"E       assert (1 + 1) == 3", "1 failed, 1 passed"}, {}},
    {"endings/pytest_passing.txt", "pytest -q test_x.py", "completed", 0, {}, {"1 passed"}, {}},
    {"endings/mypy_errors.txt", "mypy bad.py", "completed", 1, {}, {"bad.py:1: error"}, {}},
    {"endings/mypy_clean.txt", "mypy good.py", "completed", 0, {}, {"mypy: clean"}, {}},
    // Each failing subtest's messages stand under its own name.
    {"endings/go_test_v_table.txt", "go test -count=1 -v ./...", "completed", 1, {},
     {"=== RUN   TestTable/caseC0\n    calc_test.go:13: case 2 failed",
      "=== RUN   TestTable/caseA2\n    calc_test.go:13: case 8 failed\n    calc_test.go:14: Square(8) = 24, want 64",
      "=== RUN   TestPlain\n    calc_test.go:22: Square(2)", "--- FAIL: TestTable/caseC2"},
     {"caseD0"}},
    {"endings/go_test_json_table.txt", "go test -count=1 -json ./...", "completed", 1, {},
     {"=== RUN   TestTable/caseC1\n    calc_test.go:13: case 6 failed", "--- FAIL: TestTable/caseA1"}, {"caseB1"}},
    // vitest keeps its failures and drops its passes.
    {"endings/vitest_two_failures.txt", "npx vitest run", "completed", 1, {},
     {"\u00d7 trims", "\u00d7 uppers", "FAIL  strings.test.js > trims", "Tests  2 failed | 49 passed (51)"},
     {"\u2713 t0.test.js", "\u2713 keeps"}},
    {"endings/vitest_passing.txt", "npx vitest run", "completed", 0, {}, {"Tests  48 passed (48)"}, {}},
    // A failed run's report read from JSON keeps its summary: it quotes the report, line by line.
    {"biome/json.txt", "biome lint --reporter=json", "completed", 1, {},
     {"biome: 4 diagnostics", "lint/correctness/noUnusedVariables (1)"}, {"\"summary\""}},
    // eslint's stylish listing names each finding's rule.
    {"endings/eslint_stylish.txt", "npx eslint src", "completed", 1, {},
     {"error eqeqeq Expected '===' and instead saw '=='", "warning semi Missing semicolon"}, {"unknown"}, true},
    // Cuts are marked, and a short listing is not cut.
    {"endings/git_status_27.txt", "git status", "completed", 0, {},
     {"src/components/widgets/module_11.py", "docs/notes/todo_item_14.md"}, {"more"}},
    {"endings/git_diff_24_files.txt", "git diff", "completed", 0, {}, {"more files changed"}, {}, true},
    {"endings/biome_lint_many.txt", "npx biome lint src", "completed", 1, {},
     {"Found 60 errors.", "Found 30 warnings.", "... truncated"}, {}, true},
    // A passing cargo test summed up without what its tests printed says so; one that printed
    // nothing is summed up whole.
    {"cargo/test_nocapture_long_line.txt", "cargo test -- --nocapture --test-threads=1", "completed", 0, {},
     {"test result: ok. 2 passed"}, {"xxxx"}, true},
    {"cargo/test_pass.txt", "cargo test -- --test-threads=1", "completed", 0, {}, {"test result: ok. 3 passed"}, {},
     false},
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.file; }

class RunEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEndings, ShownTextMatchesHowTheRunEnded) {
  const Ending& e = GetParam();
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FilterSlot>();
  slot->replace(load_filter_registry({}));
  const CompressionPipeline pipeline(builtin_compressors(), enabled, slot);
  const std::string file = e.file;
  const std::size_t slash = file.find('/');
  std::string output = test::compress_fixture(file.substr(0, slash), file.substr(slash + 1));

  TaskFacts facts;
  facts.exit_code = e.exit_code;
  facts.status = e.status;
  facts.timeout_ms = e.timeout_ms;
  const CompressResult r = pipeline.compress_command_output(e.command, std::move(output), facts);

  for (const std::string& s : e.shows) EXPECT_NE(r.text.find(s), std::string::npos) << s << "\n---\n" << r.text;
  for (const std::string& s : e.hides) EXPECT_EQ(r.text.find(s), std::string::npos) << s << "\n---\n" << r.text;
  if (std::string_view(e.status) != "completed" || e.exit_code != 0) {
    for (const std::string& s : kSuccessTexts) EXPECT_EQ(r.text.find(s), std::string::npos) << s << "\n---\n" << r.text;
  }
  EXPECT_EQ(r.omitted, e.cut) << r.text;
  if (e.cut) {
    EXPECT_FALSE(r.tail_resumable);
  }
}

INSTANTIATE_TEST_SUITE_P(RealRuns, RunEndings, ::testing::ValuesIn(kEndings), [](const auto& info) {
  std::string name = info.param.file;
  name = name.substr(name.find('/') + 1);
  name = name.substr(0, name.find('.'));
  return name;
});

// Random bytes, read as a task's capture is (invalid UTF-8 replaced), keep no control character
// but tab, line feed and carriage return, whichever road the command takes.
TEST(BinaryOutput, ControlCharactersAreReplaced) {
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FilterSlot>();
  slot->replace(load_filter_registry({}));
  const CompressionPipeline pipeline(builtin_compressors(), enabled, slot);
  const std::string bytes = test::compress_fixture("endings", "binary_4k.bin");
  for (const char* command : {"cat blob.bin", "git show HEAD:blob.bin", "make"}) {
    const std::string text = pipeline.compress_command_output(command, text::to_utf8_lossy(bytes)).text;
    ASSERT_TRUE(text::is_valid_utf8(text)) << command;
    std::size_t controls = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      controls += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f ||
                  (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    }
    EXPECT_EQ(controls, 0u) << command;
    EXPECT_NE(text.find("\uFFFD"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace qor::compress
