// The go and golangci-lint compressors: the shared diagnostic-line test, go's dispatch and its
// build, vet and test reductions, golangci-lint's strict JSON reader and its text path, and the
// exact texts they make of what real go 1.19 printed for the modules under
// tests/fixtures/compress/projects/go (tests/fixtures/compress/go, written by its capture.py) and of
// the hand-written golangci-lint reports beside them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/go/compressor.h"
#include "compress/compressors/go/golangci.h"

namespace qor::compress::go {
namespace {

// The golangci-lint reports lie in the same directory as the go outputs, so the tests of both
// compressors read through this helper.
std::string fixture(const std::string& name) { return test::compress_fixture("go", name); }

// Besides returning the text, this checks on each call that the result reports no omitted lines.
// The checks are EXPECT and not ASSERT because gtest's fatal assertions return from the function
// without a value, which a function returning a string cannot do.
std::string go(std::string_view command, std::string_view output) {
  const GoCompressor c;
  EXPECT_TRUE(c.matches(command)) << command;
  const CompressResult r = c.compress(command, output);
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  return r.text;
}

// Each text goes through the compressor twice, with a command and by output alone, and the two
// whole results must be equal. Every expectation built on this helper therefore covers both
// entries.
std::string lint(std::string_view output) {
  const GolangciCompressor c;
  const CompressResult r = c.compress("golangci-lint run", output);
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  EXPECT_EQ(c.compress_output(output), r);
  return r.text;
}

// The test looks at what follows the first ".go:" in the line: digits, a colon, digits and a colon
// again. What stands before the name is free, so "vet: x.go:7:2:" passes, and the message may be
// empty. In "a.go:x b.go:1:2: y" the first match is followed by "x", and the search does not move
// on to b.go.
TEST(GoLines, DiagnosticAndSummaryLines) {
  const struct {
    const char* text;
    bool diagnostic;
  } diagnostics[] = {
      {"main.go:12:5: undefined: x", true},
      {"./pkg/a.go:3:1: exported func F should have comment", true},
      {"vet: x.go:7:2: unreachable code", true},
      {"a.go:1:1:", true},
      {"main.go:12: undefined: x", false},        // no column
      {"main.go:12:5 missing colon", false},
      {"main.go::5: x", false},                    // empty line number
      {"main.go:12:: x", false},
      {"doc.txt:1:1: text", false},
      {"a.go:x b.go:1:2: y", false},               // only the first ".go:" counts
      {"a.go:1:2: see b.go:x", true},
      {"", false},
  };
  for (const auto& c : diagnostics) EXPECT_EQ(is_diagnostic_line(c.text), c.diagnostic) << c.text;

  // PASS and a bare FAIL must be the whole line. With a package name, "ok" and "FAIL" need a tab
  // or two blanks behind them, since one blank could be ordinary prose. The "?" form is stricter:
  // two blanks alone do not do, a tab has to come.
  const struct {
    const char* text;
    bool summary;
  } summaries[] = {
      {"PASS", true},           {"FAIL", true},           {"ok  \texample.com/pkg\t0.012s", true},
      {"ok\texample.com/pkg", true}, {"FAIL\texample.com/pkg\t0.020s", true}, {"FAIL  pkg", true},
      {"?   \texample.com/cmd\t[no test files]", true}, {"?\tpkg", true}, {"exit status 1", true},
      {"PASS ", false},         {"PASSED", false},        {"ok", false},            {"ok pkg", false},
      {"FAIL pkg", false},      {"?  pkg", false},        {"exit status", false},   {"FAIL:", false},
  };
  for (const auto& c : summaries) EXPECT_EQ(is_test_summary_line(c.text), c.summary) << c.text;
}

TEST(GoCompressor, MatcherAndDispatch) {
  const GoCompressor c;
  // The first word must be exactly "go"; a wide Unicode blank separates words as well as a plain
  // one. A path, a version suffix or a wrapper such as npx makes the command foreign.
  for (const char* yes : {"go test ./...", "go vet", "go", " go\u2003build"}) EXPECT_TRUE(c.matches(yes)) << yes;
  for (const char* no : {"/usr/local/go/bin/go build", "go1.22 test", "npx go", "golangci-lint run", ""}) {
    EXPECT_FALSE(c.matches(no)) << no;
  }
  EXPECT_FALSE(c.is_fallback());
  const std::string build = "# example.com/app\n./main.go:7:2: undefined: foo\n";
  EXPECT_EQ(go("go build ./...", build), "./main.go:7:2: undefined: foo");
  // The second word alone names the sub-command: "-C dir build" gets the plain treatment.
  EXPECT_EQ(go("go -C dir build", build), build);
  // The first "x" equals the other three only once its escapes are gone, so stripping has to come
  // before collapsing. Four equal lines then give one line and "3 more".
  EXPECT_EQ(go("go run .", "\x1b[1mx\x1b[0m\nx\nx\nx\n"), "x\n... (3 more)\n");
  const std::string test = "=== RUN   TestA\n--- PASS: TestA (0.00s)\nPASS\nok  \tpkg\t0.1s\n";
  EXPECT_EQ(go("go test -v", test), "PASS\nok  \tpkg\t0.1s");
  // With no command to go by, the output decides: test output gets the test reduction, and the
  // build text below gets the build one.
  EXPECT_EQ(c.compress_output(test).text, "PASS\nok  \tpkg\t0.1s");
  EXPECT_EQ(c.compress_output(build).text, "./main.go:7:2: undefined: foo");

  // One ok or FAIL result line is enough, even indented. Otherwise a "=== RUN" line needs a "---
  // FAIL" or similar verdict with it. Being a summary line proves nothing by itself:
  // is_test_summary_line accepts the "?" and "exit status 1" lines, yet outputs with no better
  // evidence are refused here.
  const struct {
    const char* output;
    bool test;
  } outputs[] = {
      {"ok  \tpkg\t0.1s\n", true},
      {"  FAIL\tpkg\n", true},
      {"=== RUN   TestX\n--- FAIL: TestX (0.00s)\n", true},
      {"=== RUN   TestX\n=== RUN   TestY\n", false},
      {"?   \tpkg\t[no test files]\n", false},
      {"exit status 1\n--- FAIL: TestX\n", false},
      {"", false},
  };
  for (const auto& o : outputs) EXPECT_EQ(c.matches_output(o.output), o.test) << o.output;
}

// There are three outcomes. Positioned lines, if there are some, are kept alone and the "#
// package" headers go. Other text comes back cleaned, so that a failure without a position is not
// hidden. The fixed success text appears only when nothing but blank lines and "go: downloading"
// or "go: finding" progress was printed; "go: cannot find main module" begins alike but is a
// failure.
TEST(GoCompressor, BuildAndVetAnswerOkOnlyWhenNothingElseWasSaid) {
  const struct {
    const char* output;
    const char* build;
    const char* vet;
  } cases[] = {
      {"", "go build: ok", "go vet: clean"},
      {"go: downloading example.com/m v1.0.0\n\n  go: finding x\n", "go build: ok", "go vet: clean"},
      {"go: downloading example.com/m v1.0.0\n# example.com/app\n./main.go:7:2: undefined: foo\n",
       "./main.go:7:2: undefined: foo", "./main.go:7:2: undefined: foo"},
      // Vet's findings carry no "vet:" of their own.
      {"# x\n./main.go:8:2: fmt.Printf format %d has arg s of wrong type string\n",
       "./main.go:8:2: fmt.Printf format %d has arg s of wrong type string",
       "./main.go:8:2: fmt.Printf format %d has arg s of wrong type string"},
      // Failures without a position come back cleaned rather than as a success.
      {"main.go:5: syntax error  \n", "main.go:5: syntax error", "main.go:5: syntax error"},
      {"go: cannot find main module\n\x1b[31mx\x1b[0m\nx\nx\nx\n", "go: cannot find main module\nx\n... (3 more)",
       "go: cannot find main module\nx\n... (3 more)"},
  };
  // Each output runs under both commands, since build and vet should differ in nothing but the
  // wording of success.
  for (const auto& c : cases) {
    EXPECT_EQ(go("go build", c.output), c.build) << c.output;
    EXPECT_EQ(go("go vet", c.output), c.vet) << c.output;
  }
}

// Lines after a "=== RUN" or "=== CONT" are held until the verdict: a failure writes them out, a
// pass discards them. TestC shows that a new marker starts the held lines afresh, as the wanted
// text begins at CONT and not at RUN. After "--- FAIL" the block stays open across nested
// verdicts, PAUSE and SKIP lines, until a PASS verdict or a summary line closes it; "after" behind
// the PASS is therefore dropped.
TEST(GoCompressor, TestReduction) {
  // The two panic rows differ in where the trace stands. Outside a failure block the panic,
  // goroutine and "created by" lines stay and the frames go; inside one the frames stay too.
  // Progress alone gives an empty text here, with no "ok" answer as for build and vet.
  const struct {
    const char* output;
    const char* want;
  } cases[] = {
      {"--- FAIL: TestAdd (0.00s)\n    add_test.go:9: got 3, want 4\nFAIL\nexit status 1\nFAIL\texample.com/calc\t0.003s\n",
       "--- FAIL: TestAdd (0.00s)\n    add_test.go:9: got 3, want 4\nFAIL\nexit status 1\nFAIL\texample.com/calc\t0.003s"},
      {"=== RUN   TestAdd\n--- PASS: TestAdd (0.00s)\nPASS\nok  \texample.com/calc\t0.002s\n",
       "PASS\nok  \texample.com/calc\t0.002s"},
      // With -v a failing test's messages come before its verdict; a passing test's are dropped.
      {"=== RUN   TestA\n    a_test.go:3: boom\n--- FAIL: TestA (0.00s)\n    log\n=== PAUSE x\n--- SKIP: y\n"
       "    --- FAIL: TestA/sub (0.00s)\n        more\n--- PASS: TestB\nafter\n",
       "=== RUN   TestA\n    a_test.go:3: boom\n--- FAIL: TestA (0.00s)\n    log\n=== PAUSE x\n--- SKIP: y\n"
       "    --- FAIL: TestA/sub (0.00s)\n        more"},
      {"=== RUN   TestB\n    b_test.go:3: fine\n--- PASS: TestB (0.00s)\n=== RUN   TestC\n=== PAUSE TestC\n"
       "=== CONT  TestC\n    c_test.go:7: got 4, want 3\n--- FAIL: TestC (0.00s)\nFAIL\n",
       "=== CONT  TestC\n    c_test.go:7: got 4, want 3\n--- FAIL: TestC (0.00s)\nFAIL"},
      {"panic: runtime error: index out of range [3] with length 3\ngoroutine 7 [running]:\nexample.com/calc.Get(...)\n"
       "\t/src/calc.go:12 +0x1d\ncreated by testing.(*T).Run in goroutine 1\n",
       "panic: runtime error: index out of range [3] with length 3\ngoroutine 7 [running]:\n"
       "created by testing.(*T).Run in goroutine 1"},
      {"--- FAIL: TestGet (0.00s)\npanic: x\ngoroutine 7 [running]:\nexample.com/calc.Get(...)\n\t/src/calc.go:12 +0x1d\n",
       "--- FAIL: TestGet (0.00s)\npanic: x\ngoroutine 7 [running]:\nexample.com/calc.Get(...)\n\t/src/calc.go:12 +0x1d"},
      {"ok  \ta\t0.1s\nok  \tb\t0.1s\n?   \tc\t[no test files]\n", "ok  \ta\t0.1s\nok  \tb\t0.1s\n?   \tc\t[no test files]"},
      {"go: downloading example.com/m v1.0.0\ngo: extracting x\n", ""},
      // A test file that does not compile: its positioned errors stay.
      {"# p [p.test]\n./a_test.go:6:14: undefined: v\nFAIL\tp [build failed]\nFAIL\n",
       "./a_test.go:6:14: undefined: v\nFAIL\tp [build failed]\nFAIL"},
  };
  // The reduction is called directly, so these rows hold whatever sub-command or output test would
  // lead to it.
  for (const auto& c : cases) EXPECT_EQ(compress_test_output(c.output), c.want) << c.output;
}

TEST(GoFixtures, RealOutputs) {
  EXPECT_EQ(go("go build ./...", fixture("build_undefined.txt")),
            "./main.go:6:14: undefined: total\n./main.go:7:2: undefined: helper");
  // A linker error has no file position, so the output is cleaned as a whole and the "#" header
  // stays with it, unlike the header above a positioned error.
  EXPECT_EQ(go("go build -o out .", fixture("build_link_failure.txt")),
            "# example.com/linkfail\nmain.main: relocation target runtime.qorMissingSymbol not defined");
  EXPECT_EQ(go("go build ./empty", fixture("build_no_go_files.txt")), "no Go files in /sample/go/nofiles/empty");
  EXPECT_EQ(go("go build", fixture("build_no_module.txt")),
            "go: go.mod file not found in current directory or any parent directory; see 'go help modules'");
  EXPECT_EQ(go("go build ./...", fixture("build_ok.txt")), "go build: ok");
  EXPECT_EQ(go("go vet ./...", fixture("vet_printf.txt")),
            "./main.go:7:2: fmt.Printf format %d has arg s of wrong type string");
  EXPECT_EQ(go("go vet ./...", fixture("vet_clean.txt")), "go vet: clean");
  EXPECT_EQ(go("go test ./...", fixture("test_pass.txt")),
            "ok  \texample.com/calc\t0.00s\n?   \texample.com/calc/cmd/tool\t[no test files]");
  // The wanted text is that of the plain run above plus the PASS line, so -v costs one line when
  // all tests pass.
  EXPECT_EQ(go("go test -v ./...", fixture("test_pass_verbose.txt")),
            "PASS\nok  \texample.com/calc\t0.00s\n?   \texample.com/calc/cmd/tool\t[no test files]");
  // The held lines begin at the subtest's own RUN line, the last marker before the message, so the
  // parent's RUN line is absent. The parent's verdict still comes first, because go prints it
  // before the indented ones.
  EXPECT_EQ(go("go test -v ./...", fixture("test_subtest_failure.txt")),
            "=== RUN   TestDouble/d\n    sub_test.go:10: Double(3) = 7, want 6\n--- FAIL: TestDouble (0.00s)\n    --- FAIL: TestDouble/d (0.00s)\n"
            "FAIL\nFAIL\texample.com/subfail\t0.00s\nFAIL");
  // The events of -json carry the same lines in their "Output" members.
  const std::string events = fixture("test_json_failure.txt");
  // The events must be recognised as test output by themselves, since compress_output has no
  // "-json" flag to look at.
  EXPECT_TRUE(GoCompressor().matches_output(events));
  // The same failure block as in the plain -v run is wanted. The end differs: it stops at the
  // package's line, without the bare FAIL that closes the plain output.
  EXPECT_EQ(go("go test -json ./...", events),
            "=== RUN   TestDouble/d\n    sub_test.go:10: Double(3) = 7, want 6\n--- FAIL: TestDouble (0.00s)\n    --- FAIL: TestDouble/d (0.00s)\n"
            "FAIL\nFAIL\texample.com/subfail\t0.015s");
  // The failure block holds the whole trace, up to the package's result line.
  const std::string panic = fixture("test_panic.txt");
  EXPECT_EQ(go("go test ./...", panic), panic.substr(0, panic.size() - 1));
  // The compile error stays because it has a position, and the result lines stay because they are
  // summaries; the failure block plays no part here.
  EXPECT_EQ(go("go test ./...", fixture("test_build_failed.txt")),
            "./lib_test.go:6:14: undefined: undefinedValue\nFAIL\texample.com/brokentest [build failed]\nFAIL");
}

TEST(Golangci, MatcherAndOutputTest) {
  const GolangciCompressor c;
  // Unlike go's matcher, this one finds its word behind a wrapper such as npx or sudo. The word
  // itself must still be exact, so a path in front or ".exe" behind it is refused.
  for (const char* yes : {"golangci-lint run ./...", "npx golangci-lint run", "sudo golangci-lint run"}) {
    EXPECT_TRUE(c.matches(yes)) << yes;
  }
  for (const char* no : {"./bin/golangci-lint run", "golangci-lint.exe run", "go vet", ""}) EXPECT_FALSE(c.matches(no)) << no;
  EXPECT_FALSE(c.is_fallback());
  // Two shapes are recognised. A JSON report needs an "Issues" array and nothing but white space
  // around the object. A text report needs both a positioned line and a count line such as "2
  // issues:", as either alone could come from another tool; go's own compiler errors are
  // positioned too.
  const struct {
    std::string output;
    bool recognised;
  } outputs[] = {
      {fixture("golangci_text.txt"), true},
      {fixture("golangci_json.txt"), true},
      {" {\"Issues\": []} \n", true},
      {"{\"Issues\": null}", false},
      {"{\"Issues\": []} x", false},
      {"[1]", false},
      {"main.go:1:2: x (errcheck)\n", false},             // no issue count
      {"main.go:1:2: x (errcheck)\n0 issues.\n", false},
      {"  main.go:1:2: x\n  2 issues:\n", true},
      {"2 issues:\n", false},
  };
  for (const auto& o : outputs) EXPECT_EQ(c.matches_output(o.output), o.recognised) << o.output;
}

// The position goes in as raw JSON, not as a quoted string, so callers can pass malformed or
// incomplete ones. Doubled braces are literal ones to fmt: the closing run of four is a
// placeholder followed by one literal brace.
std::string issue(std::string_view linter, std::string_view pos) {
  return fmt::format(R"({{"FromLinter":"{}","Text":"t","Pos":{}}})", linter, pos);
}

TEST(Golangci, JsonReport) {
  const std::string pos = R"({"Filename":"a.go","Line":3,"Column":1})";
  // Linters in byte order, issues in input order, the count always plural.
  EXPECT_EQ(lint(R"({"Issues":[)" + issue("govet", pos) + "," + issue("errcheck", R"({"Filename":"b.go","Line":9,"Column":4,"Offset":7})") +
                 "," + issue("govet", R"({"Line":1,"Column":2,"Filename":"c.go"})") + "," + issue("Zed", pos) + "]}"),
            "golangci-lint: 4 issues\nZed (1):\n  a.go:3:1: t\nerrcheck (1):\n  b.go:9:4: t\ngovet (2):\n  a.go:3:1: t\n"
            "  c.go:1:2: t");
  // In the raw literal the \n is a JSON escape, which the reader turns into a real line break. The
  // second line of the message gets no indent, and its trailing blanks are trimmed.
  EXPECT_EQ(lint(R"({"Issues":[{"FromLinter":"x","Text":"two\nlines  ","Pos":)" + pos + "}]}"),
            "golangci-lint: 1 issues\nx (1):\n  a.go:3:1: two\nlines");
  EXPECT_EQ(lint(R"({"Issues":[],"Extra":{}})"), "golangci-lint: clean");
  // An "Issues" inside another member is not the report's own: its [1], which is no issue record,
  // neither adds to the count nor brings the report back raw.
  EXPECT_EQ(lint(R"({"Report":{"Issues":[1]}})"), "golangci-lint: clean");
  EXPECT_EQ(lint(" \n\t\n"), "golangci-lint: clean");

  // Unreadable reports come back raw, escapes removed and repeats collapsed.
  const std::string unreadable[] = {
      R"({"Issues":null})",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":-1,"Column":1})") + "]}",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":2.5,"Column":1})") + "]}",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":12.0,"Column":1})") + "]}",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":1e2,"Column":1})") + "]}",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":"1","Column":1})") + "]}",
      R"({"Issues":[)" + issue("x", R"({"Filename":"a.go","Line":1})") + "]}",
      R"({"Issues":[{"FromLinter":"x","Text":"t"}]})",
      R"({"Issues":[{"FromLinter":"x","FromLinter":"y","Text":"t","Pos":)" + pos + "}]}",
      R"({"Issues":[],"Issues":[]})",
      R"({"Issues":[]} trailing)",
      R"({"Issues":[],})",
  };
  // One bad record spoils the whole report, so an issue is not silently left out of the count.
  // Line and column must be written as plain non-negative integers: 12.0 and 1e2 are refused
  // although their values are whole. A key that a record uses may not come twice, and text after
  // the object or a trailing comma is refused as well.
  for (const std::string& u : unreadable) {
    EXPECT_FALSE(read_golangci_json(u)) << u;
    // Coming back raw means unchanged here, as each text is a single line without escapes or a
    // final line feed.
    EXPECT_EQ(lint(u), u) << u;
  }
  // The null makes the report unreadable, which leads to the plain treatment; the escaped brace
  // joins its three plain copies only after stripping.
  EXPECT_EQ(lint("{\"Issues\":null}\n\x1b[0m{\n{\n{\n{\n"), "{\"Issues\":null}\n{\n... (3 more)\n");
  // Repeated keys that no record names are skipped like any other.
  EXPECT_TRUE(read_golangci_json(R"({"X":1,"X":2,"Issues":[]})"));

  // "Issues" beyond the 200th character: the text path, which finds no position.
  const std::string late = "{\"Padding\":\"" + std::string(190, 'x') + "\",\"Issues\":[" + issue("x", pos) + "]}";
  EXPECT_EQ(lint(late), "golangci-lint: clean");
  // Characters, not bytes: 190 two-byte characters still leave the key within reach.
  std::string wide = "{\"P\":\"";
  // The prefix has 6 characters and the loop adds 180, so with the closing quote and comma the key
  // occupies characters 189 to 196, inside the first 200. Counted in bytes it would start at 369,
  // and a limit in bytes would miss it.
  for (int i = 0; i < 180; ++i) wide += "\xc3\xa9";
  wide += "\",\"Issues\":[]}";
  EXPECT_EQ(lint(wide), "golangci-lint: clean");
  // A "clean" answer alone does not tell the paths apart, because the text path gives it too when
  // it finds no position. The reader is therefore asked directly.
  EXPECT_TRUE(read_golangci_json(wide));
  std::string wide_issue = wide;
  // The text ends in "]}", so two bytes before the end is the place between the array's brackets.
  wide_issue.insert(wide_issue.size() - 2, issue("x", pos));
  EXPECT_EQ(lint(wide_issue), "golangci-lint: 1 issues\nx (1):\n  a.go:3:1: t");
}

// Positioned lines are kept, and the source excerpts and carets beneath them go. A count line
// opens the summary block, which takes in the lines starting with a star, indented or not. Error
// lines are a second choice, used when no line has a position: "Error: x" gives way to the
// positioned line after it. "clean" remains for outputs with neither.
TEST(Golangci, TextReport) {
  const struct {
    const char* output;
    const char* want;
  } cases[] = {
      {"main.go:10:2: x declared and not used (typecheck)\n\tx := 1\n\t^\n1 issues:\n* typecheck: 1\n",
       "main.go:10:2: x declared and not used (typecheck)\n1 issues:\n* typecheck: 1"},
      // A blank line inside the summary block stays; the line that ends the block goes, even a
      // positioned one.
      {"a.go:1:2: x\n2 issues:\n* a: 1\n\n  * b: 1\nb.go:3:4: y\nc.go:5:6: z\n",
       "a.go:1:2: x\n2 issues:\n* a: 1\n\n  * b: 1\nc.go:5:6: z"},
      {"3 issues: \n* a: 1\n", "golangci-lint: clean"},
      // A run that failed before linting: its error lines, not "clean".
      {"level=error msg=\"Running error: context loading failed\"\n",
       "level=error msg=\"Running error: context loading failed\""},
      {"time=\"2024\" level=error msg=\"x\"\nINFO done\n", "time=\"2024\" level=error msg=\"x\""},
      {"INFO [runner] x\nnothing positioned\n", "golangci-lint: clean"},
      {"Error: x\nmain.go:1:2: y\n", "main.go:1:2: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(lint(c.output), c.want) << c.output;
}

TEST(GolangciFixtures, HandWrittenReports) {
  EXPECT_EQ(lint(fixture("golangci_text.txt")),
            "main.go:12:9: Error return value of `f.Close` is not checked (errcheck)\n"
            "pkg/store/store.go:3:1: exported function Open should have comment or be unexported (revive)\n"
            "pkg/store/store.go:41:2: ineffectual assignment to err (ineffassign)\n"
            "3 issues:\n* errcheck: 1\n* ineffassign: 1\n* revive: 1");
  // Each linter's name moves from the issue to a heading, so the lines below do not repeat it as
  // the text report does. The heading's number counts that linter's issues: 1 + 2 make the 3 at
  // the top.
  EXPECT_EQ(lint(fixture("golangci_json.txt")),
            "golangci-lint: 3 issues\n"
            "errcheck (1):\n"
            "  main.go:12:9: Error return value of `f.Close` is not checked\n"
            "govet (2):\n"
            "  main.go:7:2: printf: fmt.Printf format %d has arg s of wrong type string\n"
            "  pkg/store/store.go:30:2: unreachable: unreachable code");
  EXPECT_EQ(lint(fixture("golangci_json_clean.txt")), "golangci-lint: clean");
  EXPECT_EQ(lint(fixture("golangci_run_error.txt")),
            "level=error msg=\"Running error: context loading failed: no go files to analyze: running `go list -e "
            "-json -compiled=true -test=true -export=false -deps=true -find=false -tags= -- ./...`: exit status 1\"");
  // Both the "ERRO" and the "Error:" spelling are kept beside the "level=error" form above, so a
  // run that broke off is not reported as clean.
  EXPECT_EQ(lint(fixture("golangci_runner_error.txt")),
            "ERRO [runner] Can't run linter goanalysis_metalinter: buildir: failed to load package store: could not "
            "load export data\n"
            "Error: can't run linters: buildir: failed to load package store: could not load export data");
}

}  // namespace
}  // namespace qor::compress::go
