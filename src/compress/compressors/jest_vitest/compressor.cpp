/*
 * Shortens jest and vitest output to its totals and failures. The first character after leading
 * white space picks the path: a brace leads to the JSON reader, which builds a block for each
 * failed test, and anything else to a line scan, which first settles whether the run failed and
 * then what to keep. Both paths hand classed items to the shared line cap, summary lines as
 * essential and failure blocks as failures. The items only point at their texts, so the strings
 * behind them must stay in place until the cap has run. The tool's name serves only to label the
 * JSON summary.
 */
#include "compress/compressors/jest_vitest/compressor.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compress/output_text.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace qor::compress::jest_vitest {
namespace {

using nlohmann::json;

std::string_view without_leading_whitespace(std::string_view s) {
  s.remove_prefix(text::leading_whitespace(s).size());
  return s;
}

bool any_word_is(std::string_view command, std::string_view name) {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == name) return true;
  }
  return false;
}

bool has_jest_summary(std::string_view output) {
  bool suites = false, tests = false;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = without_leading_whitespace(line);
    suites = suites || t.starts_with("Test Suites: ");
    tests = tests || t.starts_with("Tests: ");
  }
  return suites && tests;
}


// The message's lines without trailing white space, blank ones left out, appended as "\n  line".
bool append_message_lines(std::string& block, std::string_view message) {
  bool any = false;
  for (std::string_view line : text::split_lines(message)) {
    line = text::trim_trailing_whitespace(line);
    if (line.empty()) continue;
    block += "\n  ";
    block += line;
    any = true;
  }
  // False for an empty or all-blank message, which lets the caller try another source for the
  // text.
  return any;
}

CompressResult compress_json(std::string_view tool, std::string_view output, std::string_view report) {
  // A failed parse gives a discarded value, not an exception. As `report` starts with a brace, a
  // successful one is an object.
  const json doc = json::parse(report, nullptr, false);
  if (doc.is_discarded()) return compressor_result(output_text::default_treatment(output));
  // A count that cannot be had shows as 0 and does not stop the report.
  const std::uint64_t total = json_reader::count_member_or_none(doc, "numTotalTests").value_or(0);
  const std::uint64_t passed = json_reader::count_member_or_none(doc, "numPassedTests").value_or(0);
  const std::uint64_t failed = json_reader::count_member_or_none(doc, "numFailedTests").value_or(0);

  std::vector<std::string> blocks;
  const json* results = json_reader::member_or_null(doc, "testResults");
  if (results && results->is_array()) {
    for (const json& file : *results) {
      if (!file.is_object() || file.empty()) continue;
      const std::string* name = json_reader::string_member_or_null(file, "name");
      const std::string path = name ? *name : "<unknown>";
      const json* assertions = json_reader::member_or_null(file, "assertionResults");
      // A file with at least one assertion is judged by its assertions alone; its own status is
      // read only when there are none, as for a suite that failed before its tests could run.
      const bool has_assertions = assertions && assertions->is_array() && !assertions->empty();
      if (has_assertions) {
        const std::size_t slash = path.rfind('/');
        // "/repo/src/a.test.js" becomes "a.test.js". `base` may point into `path`, so it is valid
        // only within this turn of the loop.
        const std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        for (const json& a : *assertions) {
          const std::string* status = json_reader::string_member_or_null(a, "status");
          if (!status || *status != "failed") continue;
          const std::string* full = json_reader::string_member_or_null(a, "fullName");
          const std::string* title = json_reader::string_member_or_null(a, "title");
          // The full name wins over the title, even when it is blank; a blank name trims to
          // nothing, and the block then opens with just "FAIL a.test.js".
          const std::string_view test_name = text::trim_whitespace(
              full ? std::string_view(*full) : title ? std::string_view(*title) : std::string_view("failed test"));
          std::string block = "FAIL " + std::string(base);
          if (!test_name.empty()) fmt::format_to(std::back_inserter(block), " > {}", test_name);
          bool any = false;
          if (const json* messages = json_reader::member_or_null(a, "failureMessages"); messages && messages->is_array()) {
            for (const json& m : *messages) {
              // The append stands first because `||` stops at a true left side: with `any` in
              // front, every message after the first visible one would be lost.
              if (m.is_string()) any = append_message_lines(block, m.get_ref<const std::string&>()) || any;
            }
          }
          // The single message is a substitute, read only when the list gave no visible line.
          if (!any) {
            if (const std::string* message = json_reader::string_member_or_null(a, "failureMessage")) append_message_lines(block, *message);
          }
          blocks.push_back(std::move(block));
        }
      } else if (const std::string* status = json_reader::string_member_or_null(file, "status"); status && *status == "failed") {
        std::string block = "FAIL " + path;
        if (const std::string* message = json_reader::string_member_or_null(file, "message")) append_message_lines(block, *message);
        blocks.push_back(std::move(block));
      }
    }
  }

  // With 2 of 4 tests passed and 1 failed this gives "jest: 2 pass, 1 fail (out of 4)". The
  // numbers are the report's own totals, not a count of the blocks, so skipped tests can leave the
  // first two short of the third.
  const std::string summary = fmt::format("{}: {} pass, {} fail (out of {})", tool, passed, failed, total);
  if (blocks.empty()) return finish_summary(compressor_result(summary));
  std::vector<ClassedText> items;
  items.reserve(blocks.size() + 1);
  items.push_back({summary, LineClass::essential});
  // Items are made only once `blocks` is complete, since growing the vector could move its strings
  // and leave earlier items pointing at freed text.
  for (const std::string& b : blocks) items.push_back({b, LineClass::failure});
  ClassCap cap = cap_lines_by_class(items);
  return finish_summary(compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

bool is_pass_or_fail_line(std::string_view t) {
  // The separator in fifth place keeps out words such as "PASSED", and the size test before it
  // makes `t[4]` valid to read.
  return (t.starts_with("PASS") || t.starts_with("FAIL")) && t.size() > 4 && (t[4] == ' ' || t[4] == '\t');
}
bool is_fail_line(std::string_view t) { return is_pass_or_fail_line(t) && t.starts_with("FAIL"); }
bool is_check_mark_line(std::string_view t) {
  return t.starts_with("\xe2\x9c\x93 ") || t.starts_with("\xe2\x9c\x94 ");
}
// A failed test in a per-file list: "× trim 46ms" (vitest), "✕ trims (3 ms)" (jest).
bool is_cross_mark_line(std::string_view t) {
  return t.starts_with("\xc3\x97 ") || t.starts_with("\xe2\x9c\x95 ");
}
// vitest's line of a file with failures: "❯ b.test.js (2 tests | 1 failed) 58ms".
bool is_failed_file_line(std::string_view t) {
  // A file whose tests all passed has no " failed)" in its count, so the arrow alone does not mark
  // the run as failing.
  return t.starts_with("\xe2\x9d\xaf ") && t.find(" failed)") != std::string_view::npos;
}
bool is_summary_line(std::string_view t) {
  static constexpr std::array<std::string_view, 8> kStarts = {
      "Time:", "Tests:", "Test Suites:", "Snapshots:", "Ran all test suites", "Test Files", "Start at", "Duration",
  };
  // The entries above all start with one of these four letters, so other lines are refused without
  // the loop. An entry with a new first letter would never match unless that letter is added here.
  if (t.empty() || (t.front() != 'T' && t.front() != 'S' && t.front() != 'R' && t.front() != 'D')) return false;
  for (std::string_view start : kStarts) {
    if (t.starts_with(start)) return true;
  }
  // vitest's count line has no colon: "      Tests  1 failed | 2 passed (3)".
  return t.starts_with("Tests") && text::whitespace_char_length(t.substr(5)) > 0;
}
bool is_filler_line(std::string_view t) {
  if (t.starts_with("RERUN") || t.starts_with("Test Files")) return true;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '.' || t[i] == ' ') {
      ++i;
    } else if (const std::size_t n = text::whitespace_char_length(t.substr(i))) {
      // White space outside ASCII can take several bytes, so the step is its full length.
      i += n;
    } else {
      return false;
    }
  }
  // An empty line gets here at once and counts as filler, as does a progress row made only of
  // dots.
  return true;
}

CompressResult compress_console(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  // A run with failures keeps them and drops its passes; a passing run keeps its check marks.
  bool failing = false;
  // This pass has to come before anything is kept: a failure may be printed after many passes, and
  // `failing` decides what becomes of those earlier lines.
  for (std::string_view line : lines) {
    const std::string_view t = without_leading_whitespace(line);
    if (is_fail_line(t) || is_cross_mark_line(t) || is_failed_file_line(t)) {
      failing = true;
      break;
    }
  }
  std::vector<ClassedText> items;
  // A deque leaves its strings in place as it grows at the end; a vector could move them and leave
  // the items dangling.
  std::deque<std::string> blocks;  // the failure blocks' texts, which the items point into
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view t = without_leading_whitespace(lines[i]);
    if (is_fail_line(t)) {
      // A check-mark line stays inside the block: in a one-file run the test list comes between
      // the FAIL line and the failure messages.
      std::string block;
      std::size_t k = i;
      for (; k < lines.size(); ++k) {
        const std::string_view tk = without_leading_whitespace(lines[k]);
        // The next file's line or a summary line ends the block. `tk != t` stops the opening line
        // from ending its own block, so `k` gets past `i` and the outer loop moves on; an exact
        // repeat of that line stays inside.
        if (k + 1 < lines.size() && (is_pass_or_fail_line(tk) || is_summary_line(tk)) && tk != t) break;
        // Filler is passed over before the newline is added, so it leaves no empty line in the
        // block.
        if (is_filler_line(tk)) continue;
        if (k > i) block.push_back('\n');
        block += lines[k];
      }
      blocks.push_back(std::move(block));
      items.push_back({blocks.back(), LineClass::failure});
      i = k;
      continue;
    }
    // FAIL lines were taken by the branch above, so in a passing run the first test here can only
    // meet PASS lines.
    if (failing ? is_cross_mark_line(t) || is_failed_file_line(t) || is_summary_line(t)
                : is_pass_or_fail_line(t) || is_check_mark_line(t) || is_summary_line(t)) {
      items.push_back({lines[i], LineClass::essential});
    }
    ++i;
  }
  // Output without one recognised line, such as a crash before any test, gets the default
  // treatment, not an empty result.
  if (items.empty()) return finish_summary(compressor_result(output_text::default_treatment(output)));
  ClassCap cap = cap_lines_by_class(items);
  return finish_summary(compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

}  // namespace

CompressResult compress_report(std::string_view tool, std::string_view output) {
  const std::string_view s = without_leading_whitespace(output);
  // Only white space may come before the brace; a notice printed ahead of the JSON sends
  // everything to the line scan.
  if (s.starts_with('{')) return compress_json(tool, output, s);
  return compress_console(output);
}

bool JestVitestCompressor::matches(std::string_view command) const {
  return any_word_is(command, "jest") || any_word_is(command, "vitest");
}

CompressResult JestVitestCompressor::compress(std::string_view command, std::string_view output) const {
  // A command that holds both names is labelled jest.
  return compress_report(any_word_is(command, "jest") ? "jest" : "vitest", output);
}

bool JestVitestCompressor::matches_output(std::string_view output) const {
  bool test_files = false, duration = false, suites = false, tests = false;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = without_leading_whitespace(line);
    test_files = test_files || t.starts_with("Test Files ");
    duration = duration || t.starts_with("Duration ");
    suites = suites || t.starts_with("Test Suites: ");
    tests = tests || t.starts_with("Tests: ");
  });
  // Either pair is enough, in any order of its lines, and finding one spares the JSON parse below.
  if ((test_files && duration) || (suites && tests)) return true;
  const std::string_view s = without_leading_whitespace(output);
  if (!s.starts_with('{')) return false;
  const json doc = json::parse(s, nullptr, false);
  // A discarded value is not an object, so a failed parse ends in false here. Only the presence of
  // the two keys counts, whatever their values are.
  return doc.is_object() && doc.contains("numTotalTests") && doc.contains("testResults");
}

CompressResult JestVitestCompressor::compress_output(std::string_view output) const {
  // There is no command to name the tool, so the text decides: without both of jest's summary
  // lines the label is vitest.
  return compress_report(has_jest_summary(output) ? "jest" : "vitest", output);
}

}  // namespace qor::compress::jest_vitest
