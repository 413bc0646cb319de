/*
 * Runs parse_checker_output on checker output and compares the findings it returns, in order, with
 * the expected ones. A case carries both output streams, the edited file and the program, because
 * the program's base name picks the parser and findings for other files are dropped. Recorded
 * output of the checkers comes first, then the same recordings cut short or preceded by noise,
 * then small inputs for single rules. The last tests take the helpers alone: path matching, number
 * reading and the JSON form of a finding.
 */
#include "format/checker_output.h"

#include "format/format_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "test_paths.h"

namespace qor::format {
namespace {

using Findings = std::vector<ValidationError>;

// Strings at namespace scope in one file are initialised from top to bottom, so this one has to
// stay above kBiomeFile, which is built from it.
const std::string kFixtures = std::string(::qor::test::fixtures_dir()) + "/checkers";
// Where capture.sh ran the projects; the absolute paths in the captures point there.
const std::string kCaptureRoot = "/tmp/qor-checker-capture";

// Binary mode keeps every byte, so line endings and byte offsets stay as recorded. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes a name below the captured directory; a wrong name comes back as empty output, as slurp
// does not report it.
std::string captured(const std::string& name) { return slurp(kFixtures + "/captured/" + name); }

// --- what the real checkers printed for the broken projects ----------------------------------

struct CapturedCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the suite.
  const char* name;
  std::string program;  // the executable whose base name picks the parser
  // An empty name stands for a stream without output, and no file is read for it.
  std::string stdout_file, stderr_file;
  // Passed to the parser as the file whose findings are wanted. It has to agree with the paths
  // inside the recording, which for most cases lie below kCaptureRoot.
  std::string edited;
  Findings expected;
};

class CapturedOutputTest : public testing::TestWithParam<CapturedCase> {};

TEST_P(CapturedOutputTest, GivesTheEditedFilesFindingsInOutputOrder) {
  const auto& c = GetParam();
  std::string out = c.stdout_file.empty() ? "" : captured(c.stdout_file);
  std::string err = c.stderr_file.empty() ? "" : captured(c.stderr_file);
  // One empty stream is normal, but both empty means that the recording was not read. Stopping
  // here gives that reason instead of a list of missing findings.
  ASSERT_FALSE(out.empty() && err.empty()) << "capture missing";
  EXPECT_EQ(parse_checker_output(out, err, c.edited, c.program), c.expected);
}

// Biome's older form gives byte spans, and turning these into line and column needs the text of
// the file. The path therefore points at the real fixture and not below kCaptureRoot, where the
// file need not exist when the tests run.
const std::string kBiomeFile = kFixtures + "/projects/biome/broken.js";
// The case for the newer release picks entries 0, 1, 2 and 4 by index, so the order matters beyond
// this list. The last entry has no position and therefore gets 0, 0.
const Findings kBiomeFindings = {
    {"This variable unused is unused.", "warning", 2, 5},
    {"Using == may be unsafe if you are relying on type coercion.", "error", 3, 7},
    {"This is an unexpected use of the debugger statement.", "error", 4, 3},
    // The offset lies behind two two-byte characters: columns count characters.
    {"Comparing to itself is potentially pointless.", "error", 6, 23},
    {"Formatter would have printed the following content:", "error", 0, 0},
};

// The programs are given partly as bare names and partly with different directories, to show that
// the base name alone picks the parser. tsc and tsgo share one line format and so give equal
// findings. Where a checker reports a rule code, it is put before the message, as in "SA5009:
// Printf format ...". The pyright messages keep their line break and the non-breaking spaces after
// it, so the text has to match byte for byte.
INSTANTIATE_TEST_SUITE_P(
    RealCheckers, CapturedOutputTest,
    testing::Values(
        CapturedCase{"tsc", "/repo/node_modules/.bin/tsc", "tsc.stdout", "tsc.stderr",
                     kCaptureRoot + "/ts/src/broken.ts",
                     {{"TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.", "error",
                       5, 30},
                      {"TS2322: Type 'number' is not assignable to type 'string'.", "error", 6, 7}}},
        CapturedCase{"tsgo", "/usr/bin/tsgo", "tsgo.stdout", "tsgo.stderr", kCaptureRoot + "/ts/src/broken.ts",
                     {{"TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.", "error",
                       5, 30},
                      {"TS2322: Type 'number' is not assignable to type 'string'.", "error", 6, 7}}},
        CapturedCase{"pyright", "pyright", "pyright.stdout", "pyright.stderr", kCaptureRoot + "/py/broken.py",
                     {{"Argument of type \"Literal['2']\" cannot be assigned to parameter \"b\" of type \"int\" in "
                       "function \"add\"\n\u00a0\u00a0\"Literal['2']\" is not assignable to \"int\"",
                       "error", 5, 21},
                      {"Type \"int\" is not assignable to declared type \"str\"\n\u00a0\u00a0\"int\" is not assignable to \"str\"",
                       "error", 6, 14},
                      {"\"undefined_name\" is not defined", "error", 7, 7}}},
        CapturedCase{"biome", "biome", "biome.stdout", "biome.stderr", kBiomeFile, kBiomeFindings},
        // Newer biome releases report start positions instead of byte spans, and "message" as text.
        CapturedCase{"biome_newer_release", "biome", "biome-2.6.stdout", "", kBiomeFile,
                     {kBiomeFindings[0], kBiomeFindings[1], kBiomeFindings[2],
                      {"This comparison uses the same expression on both sides.", "error", 6, 23},
                      kBiomeFindings[4]}},
        CapturedCase{"cargo", "/root/.cargo/bin/cargo", "cargo.stdout", "cargo.stderr",
                     kCaptureRoot + "/rust/src/main.rs", {{"mismatched types", "error", 5, 22}}},
        CapturedCase{"go_vet", "/usr/bin/go", "go.stdout", "go.stderr", kCaptureRoot + "/go/main.go",
                     {{"self-assignment of x to x", "error", 9, 2},
                      {"fmt.Printf format %d has arg name of wrong type string", "error", 7, 2}}},
        CapturedCase{"staticcheck", "/p/node_modules/.bin/staticcheck", "staticcheck.stdout", "staticcheck.stderr",
                     kCaptureRoot + "/go/main.go",
                     {{"SA5009: Printf format %d has arg #1 of wrong type string", "error", 7, 13},
                      {"SA4018: self-assignment of x to x", "error", 9, 2}}},
        // No ruff can be installed here; this document follows ruff's JSON output form.
        CapturedCase{"ruff", "ruff", "ruff.fake.stdout", "", kCaptureRoot + "/py/broken.py",
                     {{"F401: `os` imported but unused", "error", 1, 8},
                      {"F821: Undefined name `undefined_name`", "error", 7, 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same captures, damaged the way a run can damage them.
TEST(CheckerOutputDamage, OutputCutAtTheCaptureCapKeepsWhatIsWhole) {
  std::string tsc = captured("tsc.stdout");
  // Ten characters past the start of the match is the end of "src/broken". The second line thus
  // loses its coordinates and message and gives no finding, while the complete first line still
  // does.
  std::string cut = tsc.substr(0, tsc.find("src/broken.ts(6,7)") + 10);
  EXPECT_EQ(parse_checker_output(cut, "", kCaptureRoot + "/ts/src/broken.ts", "tsc").size(), 1u);

  std::string sc = captured("staticcheck.stdout");
  // The cut falls shortly after the second finding's code, inside its JSON object. Each line is a
  // document of its own here, so the first one is not affected.
  std::string sc_cut = sc.substr(0, sc.find("SA4018") + 20);
  EXPECT_EQ(parse_checker_output(sc_cut, "", kCaptureRoot + "/go/main.go", "staticcheck"),
            (Findings{{"SA5009: Printf format %d has arg #1 of wrong type string", "error", 7, 13}}));

  // One JSON document cut short is no document at all.
  std::string py = captured("pyright.stdout");
  // Half of the text may well contain whole findings, but none are taken from it.
  EXPECT_TRUE(parse_checker_output(py.substr(0, py.size() / 2), "", kCaptureRoot + "/py/broken.py", "pyright").empty());
  std::string biome = captured("biome.stdout");
  // Three bytes off the end are enough to lose all findings, because the document has to parse as
  // a whole before any finding is read.
  EXPECT_TRUE(parse_checker_output(biome.substr(0, biome.size() - 3), "", kBiomeFile, "biome").empty());
}

// The result depends on how a format is read: pyright and ruff print one document, staticcheck and
// cargo one object per line. cargo gets the same JSON on both streams, so reading stderr as well
// would give two findings and not one.
TEST(CheckerOutputDamage, NoiseBeforeTheJson) {
  const std::string noise = "npm WARN config global `--global` is deprecated\n";
  // A single-document reader cannot read past it ...
  EXPECT_TRUE(parse_checker_output(noise + captured("pyright.stdout"), "", kCaptureRoot + "/py/broken.py", "pyright")
                  .empty());
  // An empty result here means that nothing could be parsed; the parser has no separate sign for
  // that, so its caller has to judge by the exit status.
  EXPECT_TRUE(parse_checker_output(noise + captured("ruff.fake.stdout"), "", kCaptureRoot + "/py/broken.py", "ruff")
                  .empty());
  // ... while line-oriented JSON skips the noise line.
  EXPECT_EQ(parse_checker_output(noise + captured("staticcheck.stdout"), "", kCaptureRoot + "/go/main.go",
                                 "staticcheck")
                .size(),
            2u);
  // cargo's stderr is prose; only its stdout is read.
  EXPECT_EQ(parse_checker_output(noise + captured("cargo.stdout"), captured("cargo.stdout"),
                                 kCaptureRoot + "/rust/src/main.rs", "cargo")
                .size(),
            1u);
}

// --- the rules of each format, on small inputs -----------------------------------------------

struct FormatCase {
  // Used as the test name too, under the same limits as in CapturedCase.
  const char* name;
  const char* program;
  // Which stream is read depends on the checker: go vet from stderr, cargo and pyright from
  // stdout. tsc has the two joined without a separator, so "error A" at the end of stdout and
  // "b.ts(2,2): error B" on stderr become the single message "Ab.ts(2,2): error B".
  std::string out, err;
  std::string edited;
  Findings expected;
};

class CheckerFormatTest : public testing::TestWithParam<FormatCase> {};

// Cases for other files expect an empty list or a shorter one. An entry that names no file is kept
// and counted as one for the edited file.
TEST_P(CheckerFormatTest, Parses) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_checker_output(c.out, c.err, c.edited, c.program), c.expected);
}

// Some rows need tracing. "a(1).ts(2,5)" gives the file "a", which fits the edited /p/a, and the
// position 2, 5. In the first cargo case only the primary span of the warning survives: the note,
// the artifact, the line that is not JSON and the finding in src/lib.rs are dropped. A JSON value
// that is not an object, such as the 7 for ruff or the 42 on staticcheck's stderr, still counts as
// a finding with default values. Numbers like -1 or 1.5 are read as 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckerFormatTest,
    testing::Values(
        // Parser choice by base name.
        FormatCase{"tsc_cmd_in_capitals", "C:\\tools\\TSC.CMD", "a.ts(1,2): error TS1: x\n", "", "a.ts",
                   {{"TS1: x", "error", 1, 2}}},
        FormatCase{"unknown_program", "/usr/bin/mypy", "a.py:1: error: x\n", "a.py:1:2: x\n", "a.py", {}},
        FormatCase{"npx_reads_tsc_lines", "npx", "a.ts(4,1): error TS9: y", "", "/p/a.ts", {{"TS9: y", "error", 4, 1}}},
        // go vet.
        FormatCase{"go_vet_relative_file", "go", "", "# pkg\n./main.go:3:7: bad thing\n", "/p/main.go",
                   {{"bad thing", "error", 3, 7}}},
        FormatCase{"go_vet_no_column", "go", "", "main.go:12: msg\n", "/p/main.go", {{"msg", "error", 12, 0}}},
        FormatCase{"go_vet_other_file", "go", "", "./util.go:1:1: x\n", "/p/main.go", {}},
        FormatCase{"go_vet_file_url_backslashes", "go", "", "file://.\\sub\\main.go:2:3: x\r\n", "/p/sub/main.go",
                   {{"x", "error", 2, 3}}},
        FormatCase{"go_vet_type_error_prefix", "go", "", "vet: ./main.go:10:14: undeclared name: helper\n",
                   "/p/main.go", {{"undeclared name: helper", "error", 10, 14}}},
        FormatCase{"go_vet_reads_stderr_only", "go", "./main.go:1:1: x\n", "", "/p/main.go", {}},
        // tsc.
        FormatCase{"tsc_other_file_and_summary", "tsc",
                   "src/b.ts(1,1): error TS1: other\nsrc/a.ts(3,7): error TS2: mine\nFound 2 errors.\n", "",
                   "/p/src/a.ts", {{"TS2: mine", "error", 3, 7}}},
        FormatCase{"tsc_no_comma_and_warning", "tsc", "a.ts(3): warning W1: careful\n", "", "a.ts",
                   {{"W1: careful", "warning", 3, 0}}},
        // The file ends at the first "(", the coordinates start after the last one.
        FormatCase{"tsc_paren_in_file_name", "tsc", "a(1).ts(2,5): error TS3: z\n", "", "/p/a",
                   {{"TS3: z", "error", 2, 5}}},
        FormatCase{"tsc_plain_message_and_bad_numbers", "tsc", "a.ts(x,-1): something\n", "", "a.ts",
                   {{"something", "error", 0, 0}}},
        FormatCase{"tsc_stdout_without_final_newline_runs_into_stderr", "tsc", "a.ts(1,1): error A",
                   "b.ts(2,2): error B\n", "a.ts", {{"Ab.ts(2,2): error B", "error", 1, 1}}},
        // cargo.
        FormatCase{"cargo_primary_span_only", "cargo",
                   R"({"reason":"compiler-message","message":{"level":"warning","message":"unused variable","spans":[{"file_name":"src/main.rs","is_primary":true,"line_start":4,"column_start":9},{"file_name":"src/main.rs","is_primary":false,"line_start":1,"column_start":1}]}}
{"reason":"compiler-message","message":{"level":"note","message":"n","spans":[{"file_name":"src/main.rs","is_primary":true,"line_start":1,"column_start":1}]}}
{"reason":"compiler-artifact","message":{"level":"error","message":"x","spans":[]}}
not json
{"reason":"compiler-message","message":{"message":"no level","spans":[{"file_name":"src/lib.rs","is_primary":true,"line_start":2,"column_start":2}]}}
)",
                   "", "/p/src/main.rs", {{"unused variable", "warning", 4, 9}}},
        // ruff.
        FormatCase{"ruff_without_filename_and_non_object", "ruff",
                   R"([{"code":"E1","message":"m","location":{"row":3,"column":5}},{"filename":"other.py","message":"x"},7,{"location":{"line":2},"severity":"Warning"}])",
                   "", "/p/a.py",
                   {{"E1: m", "error", 3, 5}, {"unknown error", "error", 0, 0}, {"unknown error", "warning", 2, 0}}},
        FormatCase{"ruff_document_on_stderr_too", "ruff", R"({"diagnostics":[{"code":"A"}]})",
                   R"([{"message":"B","location":{"row":-1,"column":1.5}}])", "a.py",
                   {{"A", "error", 0, 0}, {"B", "error", 0, 0}}},
        // biome.
        FormatCase{"biome_path_string_line_given_no_file", "biome",
                   R"({"diagnostics":[{"location":{"path":"other.ts","line":1},"message":"x"},{"location":{"path":"a.ts","line":3,"column":4},"message":"m","description":"d","severity":"Warning"},{"line":9,"category":"c"},"s"]})",
                   "", "/p/a.ts",
                   {{"d", "warning", 3, 4}, {"c", "error", 9, 0}, {"unknown error", "error", 0, 0}}},
        FormatCase{"biome_span_of_missing_file", "biome",
                   R"([{"location":{"path":{"file":"gone.ts"},"span":[5,6]},"message":"x"}])", "", "/nonexistent/gone.ts",
                   {{"x", "error", 0, 0}}},
        // pyright.
        FormatCase{"pyright_positions_and_severity", "pyright",
                   R"({"generalDiagnostics":[{"file":"/p/a.py","range":{"start":{"line":0,"character":4}},"message":"m","severity":"information"},{"message":"n"},3,{"file":"/p/b.py","message":"o"}]})",
                   "", "/p/a.py",
                   {{"m", "information", 1, 5}, {"n", "error", 1, 1}, {"unknown error", "error", 1, 1}}},
        FormatCase{"pyright_ignores_stderr", "pyright", "", R"({"generalDiagnostics":[{"message":"n"}]})", "a.py", {}},
        // staticcheck.
        FormatCase{"staticcheck_lines", "staticcheck",
                   "{\"file\":\"a.go\",\"line\":2,\"column\":3,\"message\":\"m\"}\nnoise\n{\"file\":\"b.go\",\"message\":\"x\"}\n",
                   "42", "/p/a.go", {{"m", "error", 2, 3}, {"unknown error", "error", 0, 0}}},
        FormatCase{"staticcheck_issues_document", "staticcheck",
                   R"({"issues":[{"location":{"file":"a.go","line":1,"column":2},"code":"S1","message":"m","severity":"WARNING"}]})",
                   "", "a.go", {{"S1: m", "warning", 1, 2}}},
        FormatCase{"staticcheck_single_object", "staticcheck", R"({"message":"alone","line":5})", "", "a.go",
                   {{"alone", "error", 5, 0}}},
        FormatCase{"staticcheck_empty_severity_is_an_error", "staticcheck",
                   "{\"code\":\"SA4006\",\"severity\":\"\"}\n", "", "a.go", {{"SA4006", "error", 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both paths are normalised, then one has to end with the other. This works in both directions:
// "./a.go" as the edited file fits the reported "/p/a.go". An empty reported path fits any file,
// which is how findings without a file name are kept.
TEST(ReportedPath, MatchesByNormalisedTail) {
  struct Case {
    const char* edited;
    const char* reported;
    bool matches;
  } cases[] = {
      {"/p/a.go", "", true},
      {"/p/a.go", "./a.go", true},
      {"/p/a.go", "file://file:///p/a.go", true},
      {"./a.go", "/p/a.go", true},
      {"/p/sub/a.go", "sub\\a.go", true},
      {"/p/ba.go", "a.go", true},  // a tail of a longer name still matches
      {"/p/a.go", "/p/b.go", false},
      {"/p/a.go", "a.gox", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reported_path_matches(c.edited, c.reported), c.matches) << c.edited << " vs " << c.reported;
  EXPECT_EQ(normalize_reported_path("file://./.\\x\\y"), "x/y");
}

// 0 is the answer for unreadable text, the same value a finding has when no position is known. A
// single leading plus is accepted.
TEST(ReadDecimal, AcceptsOnlyPlainDecimals) {
  EXPECT_EQ(read_decimal_u32("42"), 42u);
  EXPECT_EQ(read_decimal_u32("+7"), 7u);
  EXPECT_EQ(read_decimal_u32("4294967295"), 4294967295u);
  // 4294967296 is one more than 32 bits can hold; it has to give 0 and not wrap round or stop at
  // the maximum. Spaces and trailing letters spoil the whole number, so "1a" is not read as 1.
  for (const char* bad : {"", "+", "-1", "4294967296", "1a", " 1", "99999999999999999999999"})
    EXPECT_EQ(read_decimal_u32(bad), 0u) << bad;
}

TEST(ValidationErrorJson, HasTheFourKeys) {
  EXPECT_EQ(to_json(ValidationError{"m", "error", 3, 4}).dump(),
            R"({"column":4,"line":3,"message":"m","severity":"error"})");
}

}  // namespace
}  // namespace qor::format
