// The cargo compressor: its matcher and sub-command dispatch, the stop lines that end a compiler
// message's block, the class caps of build and test output, and the exact texts it makes of what
// real cargo 1.95 printed (tests/fixtures/compress/cargo, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/cargo/compressor.h"
#include "compress/compressors/compress_fixtures.h"
#include "support/text.h"

namespace qor::compress::cargo {
namespace {

using Dropped = std::map<LineClass, std::uint64_t>;

// Binds the shared fixture loader to the cargo directory, so the tests below pass bare file names.
std::string fixture(const std::string& name) { return test::compress_fixture("cargo", name); }

// The lines of `text` from the first that begins with `from` up to, not including, the first
// later one that begins with `to` (to the end when `to` is empty), trailing white space dropped.
std::string between(std::string_view text, std::string_view from, std::string_view to = {}) {
  // The views point into `text`, which has to stay alive until they are joined below. When no line
  // begins with `from`, nothing is kept and the result is an empty string.
  std::vector<std::string_view> kept;
  bool in = false;
  for (std::string_view line : text::split_lines(text)) {
    // The opening line is never tested against `to`, because the second test is the else branch.
    // That lets a caller pass a `to` that also matches its own `from`: "---- tests::case_03
    // stdout" up to "---- " yields the whole block of case 03 and stops at the header of case 04.
    if (!in && line.starts_with(from)) in = true;
    else if (in && !to.empty() && line.starts_with(to)) break;
    if (in) kept.push_back(line);
  }
  // Newlines go between lines only, and trailing blank lines are trimmed at the end, so callers
  // add their own "\n" when they chain several blocks.
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + std::string(kept[i]);
  return std::string(text::trim_trailing_whitespace(out));
}

// Ties the count map to the flags: with an empty map nothing may be marked omitted and the tail
// must be resumable, with entries it is the reverse. It does not fit a result that leaves text out
// without counting a class, as printed test output does; that test checks the flags itself.
void expect_dropped(const CompressResult& r, const Dropped& dropped) {
  EXPECT_EQ(r.omitted_by_class, dropped);
  EXPECT_EQ(r.omitted, !dropped.empty());
  EXPECT_EQ(r.tail_resumable, dropped.empty());
  EXPECT_FALSE(r.tail_from_line);
}

// The number appears as both variable name and line number, so each block is distinct and a test
// can tell which ones were kept. The block ends in a newline but has no blank line after it; tests
// that want cargo's blank separator append another "\n".
std::string warning_block(int i) {
  return fmt::format("warning: unused variable: `x{0}`\n --> src/lib.rs:{0}:9\n  |\n  = note: on by default\n", i);
}

TEST(CargoMatcher, FirstWordAndSubCommand) {
  const CargoCompressor cargo;
  // Leading white space is passed over, and an em space (U+2003) ends the first word just as a
  // plain blank does.
  for (const char* yes : {"cargo build", "cargo", " cargo\u2003test"}) EXPECT_TRUE(cargo.matches(yes)) << yes;
  // The first word must be exactly "cargo": another case, a path in front, a hyphenated tool name
  // or a later position does not count.
  for (const char* no : {"", "Cargo build", "/usr/bin/cargo build", "cargo-clippy", "echo cargo"}) {
    EXPECT_FALSE(cargo.matches(no)) << no;
  }
  EXPECT_FALSE(cargo.is_fallback());
  const struct {
    const char* command;
    // The first word after the program that does not begin with a dash, or no value when there is
    // none. "+nightly" has no dash, so it is taken as the sub-command and hides the "build" after
    // it.
    std::optional<std::string_view> sub;
  } cases[] = {
      {"cargo build", "build"},         {"cargo --verbose test", "test"},   {"cargo --color=never build", "build"},
      {"cargo +nightly build", "+nightly"}, {"cargo -q -v clippy -- -D warnings", "clippy"},
      {"cargo", std::nullopt},          {"cargo --version", std::nullopt},  {"make", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_subcommand(c.command), c.sub) << c.command;
}

TEST(CargoMatcher, DispatchesToTheTreatments) {
  const CargoCompressor cargo;
  const std::string build = "   Compiling a v0.1.0 (/x)\n" + warning_block(1) + "    Finished `dev` profile\n";
  const std::string test = fixture("test_25_failing.txt");
  for (const char* command : {"cargo build", "cargo check", "cargo clippy", "cargo --color=never build"}) {
    EXPECT_EQ(cargo.compress(command, build), compress_build(build)) << command;
  }
  // Guards the comparisons above: if the build treatment returned this input unchanged, they could
  // not tell it from passing the output through.
  EXPECT_NE(compress_build(build).text, build);
  EXPECT_EQ(cargo.compress("cargo --verbose test", test), compress_test(test));
  // Without a command line the output gets the test treatment.
  EXPECT_EQ(cargo.compress_output(test), cargo.compress("cargo test", test));
  // Other sub-commands, none and "+nightly": escapes go and repeated lines collapse.
  const std::string noisy = "\x1b[1mrun\x1b[0m\nsame\nsame\nsame\nsame\n";
  for (const char* command : {"cargo +nightly test", "cargo run", "cargo", "cargo +nightly build"}) {
    // Of the four equal lines one is shown and the other three are counted, hence "3 more".
    EXPECT_EQ(cargo.compress(command, noisy).text, "run\nsame\n... (3 more)\n") << command;
  }
}

TEST(CargoLines, StopLinesSummaryLinesAndTestOutput) {
  // Indentation in front is allowed, but the rest is strict. "Updating crates.io index" must be
  // the whole line, and "Compiling" needs a plain blank, a name and a version of "v" with digits
  // and dots: "v1.0.203" and "v2" pass, while "v", "1.0.0" and "v0.1.0-beta" do not. An em space
  // is accepted before the version but not after "Compiling".
  const struct {
    const char* line;
    bool stop;
  } stops[] = {
      {"Updating crates.io index", true},       {"    Updating crates.io index", true},
      {"Updating crates.io index now", false},  {"   Compiling foo v1.0.203 (registry)", true},
      {"Compiling foo v1.0.203", true},         {"Compiling foo v0.1.0-beta", false},
      {"Compiling foo", false},                 {"Compiling foo 1.0.0", false},
      {"Compiling foo v", false},               {"Compiling foo\u2003v2", true},       {"Compiling\u2003foo v2", false},
      {"warning: x", true},                     {"  error[E0308]: x", true},
      {"error: could not compile", true},       {"    Finished `dev` profile", true},
      {"test result: ok.", true},               {"    Checking x v0.1.0", false},
      {"help: remove", false},                  {"", false},
  };
  for (const auto& c : stops) EXPECT_EQ(is_stop_line(c.line), c.stop) << c.line;

  // These lines survive in a test summary, indented or not. The match is case-sensitive, so
  // "running 3 tests" counts and "Running unittests" does not.
  for (const char* yes : {"running 3 tests", "  test result: ok.", "    Finished `test`", "error: could not compile `x`"}) {
    EXPECT_TRUE(is_test_summary_line(yes)) << yes;
  }
  for (const char* no : {"test a ... ok", "Running unittests", "error: test failed"}) EXPECT_FALSE(is_test_summary_line(no)) << no;

  // Recognition by output is stricter than the summary line test: the marker must stand at the
  // very start of a line, so an indented "test result:" that counts as a summary line is not
  // enough here. A "running" line or a stderr heading alone does not suffice either.
  const struct {
    const char* output;
    bool test;
  } outputs[] = {
      {"x\ntest result: ok. 1 passed", true},   {"failures:\n", true},
      {"---- a::b stdout ----\n", true},        {"  test result: ok.", false},
      {"---- a::b stderr ----", false},         {"running 1 test\ntest a ... ok\n", false},
      {"", false},
  };
  const CargoCompressor cargo;
  for (const auto& c : outputs) EXPECT_EQ(cargo.matches_output(c.output), c.test) << c.output;
}

TEST(CargoBuild, BlocksCapsAndStopLines) {
  // Without a diagnostic the output comes back whole, progress lines included.
  EXPECT_EQ(compress_build("   Compiling a v0.1.0\n    Finished `dev`\n\n").text, "   Compiling a v0.1.0\n    Finished `dev`");

  // 12 warnings and an error: the first 10 warnings, the error and the closing error.
  std::string out = "   Compiling a v0.1.0 (/x)\n";
  // The extra newline puts a blank line between blocks. The expected text below has none there,
  // because trailing blank lines of a block are dropped.
  for (int i = 1; i <= 12; ++i) out += warning_block(i) + "\n";
  // This block holds a blank line of its own, followed by more text. It must be kept, so a blank
  // line alone cannot be what ends a block.
  out += "error[E0308]: mismatched types\n --> src/main.rs:2:18\n\nFor more information.\n";
  out += "error: could not compile `a` (bin \"a\") due to 1 previous error\n";
  const CompressResult r = compress_build(out);
  std::string want;
  for (int i = 1; i <= 10; ++i) want += warning_block(i);
  want += "error[E0308]: mismatched types\n --> src/main.rs:2:18\n\nFor more information.\n";
  want += "error: could not compile `a` (bin \"a\") due to 1 previous error";
  EXPECT_EQ(r.text, want);
  // Warnings and errors have separate caps: 12 warnings less the 10 kept leaves 2 dropped, and the
  // two errors are not touched by that.
  expect_dropped(r, {{LineClass::warning, 2}});

  // A plain version ends a block; a pre-release one does not; "Checking" inside stays.
  const std::string plain = warning_block(1) + "   Compiling other v0.2.0\n    Finished `dev`\n";
  // The "Compiling" line that ends the block is itself dropped, while the "Finished" line stays.
  EXPECT_EQ(compress_build(plain).text, warning_block(1) + "    Finished `dev`");
  const std::string beta = warning_block(1) + "   Compiling other v0.2.0-rc.1\n    Checking y v0.1.0\n    Finished `dev`\n";
  EXPECT_EQ(compress_build(beta).text,
            warning_block(1) + "   Compiling other v0.2.0-rc.1\n    Checking y v0.1.0\n    Finished `dev`");
  expect_dropped(compress_build(beta), {});

  // 21 errors: the 21st, the closing line, is the one dropped.
  std::string errors;
  for (int i = 1; i <= 20; ++i) errors += fmt::format("error[E0425]: {}\n", i);
  // Carriage returns at the line ends must not hide the closing error or the stop line. The
  // closing error counts towards the cap of 20 like any other error, and the "Updating" line is
  // not counted as one.
  errors += "error: could not compile `a`\r\n    Updating crates.io index\r\n";
  expect_dropped(compress_build(errors), {{LineClass::error, 1}});
  // The count alone would not show which error went; this shows that it was the last one and not
  // an earlier one.
  EXPECT_EQ(compress_build(errors).text.find("could not compile"), std::string::npos);
}

TEST(CargoTest, PassingFailingAndBrokenRuns) {
  // A passing run keeps its run, result and closing lines as they stand.
  EXPECT_EQ(compress_test("   Compiling a v0.1.0\n    Finished `test` profile\n     Running unittests\n\nrunning 2 tests\n"
                          "test a ... ok\ntest b ... ok\n\ntest result: ok. 2 passed  \n")
                .text,
            "    Finished `test` profile\nrunning 2 tests\ntest result: ok. 2 passed");
  // Empty input gives empty text, not a stray newline.
  EXPECT_EQ(compress_test("").text, "");

  // 25 failures: both headings, 20 blocks, the run and result lines.
  std::string out = "running 25 tests\n";
  for (int i = 0; i < 25; ++i) out += fmt::format("test t{:02} ... FAILED\n", i);
  out += "\nfailures:\n\n";
  // The panic text carries the same number as the heading, so a block joined to the wrong heading
  // would show.
  for (int i = 0; i < 25; ++i) out += fmt::format("---- t{:02} stdout ----\npanicked {}\n\n", i, i);
  out += "\nfailures:\n";
  for (int i = 0; i < 25; ++i) out += fmt::format("    t{:02}\n", i);
  out += "\ntest result: FAILED. 0 passed; 25 failed\n\nerror: test failed, to rerun pass `--lib`\n";
  const CompressResult r = compress_test(out);
  std::string want = "running 25 tests\nfailures:\n";
  for (int i = 0; i < 20; ++i) want += fmt::format("---- t{:02} stdout ----\npanicked {}\n", i, i);
  want += "failures:\n";
  // The cap applies to the blocks only. All 25 names stay in the closing list, so the failures
  // whose blocks were dropped can still be found by name.
  for (int i = 0; i < 25; ++i) want += fmt::format("    t{:02}\n", i);
  want += "test result: FAILED. 0 passed; 25 failed";
  EXPECT_EQ(r.text, want);
  // 25 blocks less 20 kept gives 5. The per-test "FAILED" lines and the closing "error: test
  // failed" line are left out too, but are not counted.
  expect_dropped(r, {{LineClass::failure, 5}});

  // A test build that does not compile, or a crashing test binary, keeps its messages as a build
  // does; the closing "could not compile" alone does not count.
  const std::string broken = "   Compiling a v0.1.0\nerror[E0425]: cannot find value `y`\n --> src/lib.rs:7:34\n\n"
                             "error: could not compile `a` (lib test) due to 1 previous error\n";
  // Compares whole results, counts and flags included, not just the text.
  EXPECT_EQ(compress_test(broken), compress_build(broken));
  EXPECT_EQ(compress_test("running 1 test\nerror: could not compile `a`\n").text, "running 1 test\nerror: could not compile `a`");
}

TEST(CargoFixtures, RealOutputs) {
  const std::string clean = fixture("build_clean.txt");
  const CompressResult clean_r = compress_build(clean);
  EXPECT_EQ(clean_r.text, "   Compiling clean v0.1.0 (/sample/clean)\n"
                          "    Finished `dev` profile [unoptimized + debuginfo] target(s) in 0.00s");
  expect_dropped(clean_r, {});

  // Real cargo adds its own "generated 12 warnings" line: a thirteenth warning block.
  const std::string warned = fixture("build_12_warnings_1_error.txt");
  const CompressResult warned_r = compress_build(warned);
  std::string want;
  for (int i = 0; i < 10; ++i) {
    // The closing backtick belongs to the prefix: without it `unused_1` would also match
    // `unused_10` and `unused_11`.
    want += between(warned, fmt::format("warning: unused variable: `unused_{}`", i), "warning:") + "\n";
  }
  want += between(warned, "error[E0308]", "error: could not compile") + "\n";
  want += "error: could not compile `warned` (bin \"warned\") due to 1 previous error";
  EXPECT_EQ(warned_r.text, want);
  // Checks the expectation itself: the slice taken from the fixture must contain the explanation
  // after the blank line, or the comparison above would not prove that it is kept.
  EXPECT_NE(want.find("For more information about this error"), std::string::npos);
  // 12 unused variables and the "generated" line make 13 warnings; 10 are kept, so 3 are dropped.
  expect_dropped(warned_r, {{LineClass::warning, 3}});

  const std::string clippy = fixture("clippy.txt");
  // Every block ends at the blank line before the next message: all but the blank lines and the
  // progress line stay.
  std::string clippy_blocks;
  for (std::string_view line : text::split_lines(clippy)) {
    if (!line.empty() && !line.starts_with("    Checking")) clippy_blocks += std::string(line) + "\n";
  }
  EXPECT_EQ(CargoCompressor().compress("cargo clippy", clippy).text, text::trim_trailing_whitespace(clippy_blocks));

  EXPECT_EQ(compress_test(fixture("test_pass.txt")).text,
            "    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.00s\n"
            "running 3 tests\n"
            "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n"
            "running 0 tests\n"
            "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s");

  const std::string failing = fixture("test_25_failing.txt");
  const CompressResult failing_r = CargoCompressor().compress_output(failing);
  // Begins without a newline and ends without one, so the newlines around it are added where the
  // expected text is put together.
  std::string list = "failures:";
  for (int i = 0; i < 25; ++i) list += fmt::format("\n    tests::case_{:02}", i);
  std::string expected = "running 26 tests\nfailures:\n";
  // Stops at case 19, whose block is closed by the heading of case 20. The one passing test of the
  // 26 appears only in the result line's counts.
  for (int i = 0; i < 20; ++i) {
    expected += between(failing, fmt::format("---- tests::case_{:02} stdout", i), "---- ") + "\n";
  }
  expected += list + "\n" +
              "test result: FAILED. 1 passed; 25 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s";
  EXPECT_EQ(failing_r.text, expected);
  expect_dropped(failing_r, {{LineClass::failure, 5}});

  const std::string broken = fixture("test_not_compiling.txt");
  const CompressResult broken_r = CargoCompressor().compress("cargo test", broken);
  EXPECT_EQ(broken_r.text,
            "error[E0425]: cannot find value `undefined_name` in this scope\n"
            " --> src/lib.rs:7:34\n"
            "  |\n"
            "7 |         assert_eq!(super::one(), undefined_name);\n"
            "  |                                  ^^^^^^^^^^^^^^ not found in this scope\n"
            "\n"
            "For more information about this error, try `rustc --explain E0425`.\n"
            "error: could not compile `broken` (lib test) due to 1 previous error");
  expect_dropped(broken_r, {});

  // A crashed binary prints no result line, so the closing error is the only account of what
  // happened. Here it is kept as a diagnostic block, with the "Caused by:" part after the blank
  // line that names the signal.
  EXPECT_EQ(CargoCompressor().compress("cargo test", fixture("test_crash.txt")).text,
            "    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.00s\n"
            "error: test failed, to rerun pass `--lib`\n"
            "\n"
            "Caused by:\n"
            "  process didn't exit successfully: `/sample/crashing/target/debug/deps/crashing-e8c884f0694adca3` "
            "(signal: 6, SIGABRT: process abort signal)");
}

TEST(CargoLines, RunnerLinesAndPrintedOnes) {
  const struct {
    const char* line;
    // True for lines that cargo or the test harness writes, blank ones included. Indentation
    // counts: "Compiling" needs its three blanks, and two make it a printed line. A "test ... "
    // line must end in a known outcome, with a reason allowed after "ignored", since a test's own
    // print can follow the dots instead.
    bool runner;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"   Compiling a v0.1.0 (/x)", true},
      {"     Running unittests src/lib.rs (target/debug/deps/a-1)", true},
      {"   Doc-tests a", true},
      {"    Finished `test` profile", true},
      {"running 2 tests", true},
      {"test result: ok. 2 passed", true},
      {"test tests::adds ... ok", true},
      {"test tests::slow ... ignored", true},
      {"test tests::slow ... ignored, needs a network", true},
      {"test tests::fails ... FAILED", true},
      {"error: test failed, to rerun pass `--lib`", true},
      // What tests print.
      {"test tests::prints_payload ... xxxxxxxx", false},
      {"ok", false},
      {"hello from a test", false},
      {"thread 'failing::fails' (2) panicked at src/lib.rs:20:9:", false},
      {"  Compiling a v0.1.0", false},
      {"    finished in the middle", false},
      {"warning: unused variable: `x`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_runner_line(c.line), c.runner) << c.line;
}

// What the tests printed is left out of a test summary, and the summary then says output was left
// out; cargo's own lines go unsaid. The 5 MB case is the real output with its printed line grown.
TEST(CargoFixtures, PrintedOutputLeftOutIsMarked) {
  std::string grown = fixture("test_nocapture_long_line.txt");
  const std::string payload(200, 'x');
  // Has to stop the test on failure: replacing at npos would throw std::out_of_range on the next
  // line.
  ASSERT_NE(grown.find(payload), std::string::npos);
  // Only the first run of 200 is swapped for the long one; the rest of the captured output stays
  // as it was.
  grown.replace(grown.find(payload), payload.size(), std::string(5'000'000, 'x'));
  const struct {
    const char* name;
    std::string output;
    std::vector<std::string> shows;
    bool omitted;
  } cases[] = {
      {"passing", fixture("test_pass.txt"), {"test result: ok. 3 passed"}, false},
      {"passing, printed", fixture("test_nocapture_long_line.txt"), {"test result: ok. 2 passed"}, true},
      {"passing, printed 5 MB", grown, {"test result: ok. 2 passed"}, true},
      {"failing, printed", fixture("test_nocapture_failing.txt"),
       {"failures:\n    failing::fails", "test result: FAILED. 2 passed; 1 failed"}, true},
  };
  for (const auto& c : cases) {
    const CompressResult r = CargoCompressor().compress("cargo test -- --nocapture", c.output);
    for (const auto& s : c.shows) EXPECT_NE(r.text.find(s), std::string::npos) << c.name << ": " << s << "\n" << r.text;
    // Looks for four in a row, so that a single "x" in ordinary text does not fail the check while
    // even a short piece of the payload does.
    EXPECT_EQ(r.text.find("xxxx"), std::string::npos) << c.name;
    EXPECT_EQ(r.omitted, c.omitted) << c.name;
    EXPECT_EQ(r.tail_resumable, !c.omitted) << c.name;
    // Printed output belongs to no line class, so the omitted flag is the sole sign that something
    // was left out.
    EXPECT_TRUE(r.omitted_by_class.empty()) << c.name;
  }
}

}  // namespace
}  // namespace qor::compress::cargo
