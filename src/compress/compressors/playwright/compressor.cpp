/*
 * Reduces a test run to its counts and failures. Output that begins with "{" after white space is
 * parsed as a JSON report: its tree of suites is walked into a list of failures, printed under a
 * count line. Other output is read line by line and becomes one line for a passing run, or the
 * failure blocks and summary lines otherwise. Both paths send what they compose through finish,
 * which limits its size; a report that does not parse, or text with nothing to keep, gets the
 * default treatment.
 */
#include "compress/compressors/playwright/compressor.h"

#include <charconv>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compress/output_text.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace qor::compress::playwright {
namespace {

using nlohmann::json;

constexpr std::size_t kFailuresShown = 20;
constexpr std::size_t kMessageLines = 20;
// The head and tail shares add up to the byte limit, so the three change together.
constexpr std::size_t kMaxBytes = 65536;
constexpr std::size_t kHeadBytes = 32768;
constexpr std::size_t kTailBytes = 32768;
constexpr std::size_t kMaxLines = 400;

std::string_view without_leading_whitespace(std::string_view s) {
  s.remove_prefix(text::leading_whitespace(s).size());
  return s;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view word) {
  // from_chars takes no "+", so one is removed by hand.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The end test refuses words with something behind the digits, such as "12ms"; the error code
  // covers no digits at all and numbers beyond 64 bits.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kSeparator = "\xe2\x80\xba";  // "›"

// Expects the leading white space to be gone. Two shapes count: a line that begins with a digit
// and names an outcome, such as "3 failed", and a line that begins with "[" and holds the
// separator.
bool is_summary_line(std::string_view l) {
  if (l.empty()) return false;
  if (l.front() >= '0' && l.front() <= '9') {
    return contains(l, " passed") || contains(l, " failed") || contains(l, " skipped") || contains(l, " flaky") ||
           contains(l, " interrupted") || contains(l, " did not run");
  }
  return l.front() == '[' && contains(l, kSeparator);
}
bool has_passed_mark(std::string_view l) { return l.starts_with("\xe2\x9c\x93") || l.starts_with("\xe2\x9c\x94"); }
// Accepts a number, ")" and a separator somewhere behind it: "1) a.spec.ts › adds" is a heading,
// "(1) a › b" is not, since a "(" stands before the ")".
bool is_failure_heading(std::string_view l) {
  const std::size_t paren = l.find(')');
  if (paren == std::string_view::npos || paren == 0) return false;
  for (char c : l.substr(0, paren)) {
    if (c < '0' || c > '9') return false;
  }
  return contains(l.substr(paren + 1), kSeparator);
}
// The text between the first "(" and the next ")", as a view into the line: "5 passed (3.2s)"
// gives "3.2s".
std::optional<std::string_view> parenthesised(std::string_view l) {
  const std::size_t open = l.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = l.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return l.substr(open + 1, close - open - 1);
}

std::string finish(std::string_view text) {
  // The cleanup runs before both cuts, so what it removes does not count against the limits. Bytes
  // are cut before lines, and the line count in the note is that of the already shortened text.
  std::string cleaned = output_text::default_treatment(text);
  const std::string cut = output_text::truncate_middle(cleaned, kMaxBytes, kHeadBytes, kTailBytes);
  const std::vector<std::string_view> lines = text::split_lines(cut);
  if (lines.size() > kMaxLines) {
    std::string out = output_text::join_line_views({lines.begin(), lines.begin() + kMaxLines});
    fmt::format_to(std::back_inserter(out), "\n... truncated {} lines", lines.size() - kMaxLines);
    return out;
  }
  return std::string(text::trim_trailing_whitespace(cut));
}

// --- JSON report ---------------------------------------------------------------------------

struct Failure {
  // Nothing when the report gives no number; the heading then shows the file alone.
  std::optional<std::uint64_t> line;
  std::string file;
  std::string title;
  std::string message;
};

bool is_nonempty_object(const json& j) { return j.is_object() && !j.empty(); }
bool status_in(const json& object, std::initializer_list<std::string_view> statuses) {
  const std::string* status = json_reader::string_member_or_null(object, "status");
  if (!status) return false;
  for (std::string_view s : statuses) {
    if (*status == s) return true;
  }
  return false;
}

// One sign is enough: a failing status, an "error" member, or a non-empty "errors" list. A result
// without a status can therefore still count as failing.
bool is_failing_result(const json& r) {
  if (!is_nonempty_object(r)) return false;
  if (status_in(r, {"failed", "timedOut", "interrupted"}) || r.contains("error")) return true;
  const json* errors = json_reader::member_or_null(r, "errors");
  return errors && errors->is_array() && !errors->empty();
}

// The first text found wins, in the order "error", "errors", "errorMessage". An "error" object
// with neither a "message" nor a "value" string falls through to the next source, and the fixed
// text at the end gives each failure something to show.
std::string result_message(const json& r) {
  if (const json* error = json_reader::member_or_null(r, "error")) {
    if (error->is_string()) return error->get<std::string>();
    if (const std::string* m = json_reader::string_member_or_null(*error, "message")) return *m;
    if (const std::string* v = json_reader::string_member_or_null(*error, "value")) return *v;
  }
  if (const json* errors = json_reader::member_or_null(r, "errors"); errors && errors->is_array()) {
    for (const json& e : *errors) {
      if (e.is_string()) return e.get<std::string>();
      if (const std::string* m = json_reader::string_member_or_null(e, "message")) return *m;
      if (const std::string* v = json_reader::string_member_or_null(e, "value")) return *v;
    }
  }
  if (const std::string* m = json_reader::string_member_or_null(r, "errorMessage")) return *m;
  return "Test failed";
}

// Appends the failures of this suite's specs, then those of its child suites, depth first. A suite
// without a "file" uses that of the nearest suite above it that has one: under a parent with
// "a.spec.ts", a child that names no file reports "a.spec.ts" too.
void walk_suite(const json& suite, const std::optional<std::string>& inherited, std::vector<Failure>& out) {
  if (!suite.is_object()) return;
  const std::string* own_file = json_reader::string_member_or_null(suite, "file");
  const std::optional<std::string> file = own_file ? std::optional<std::string>(*own_file) : inherited;
  if (const json* specs = json_reader::member_or_null(suite, "specs"); specs && specs->is_array()) {
    for (const json& spec : *specs) {
      if (!is_nonempty_object(spec)) continue;
      const std::string* title = json_reader::string_member_or_null(spec, "title");
      std::optional<std::uint64_t> spec_line = json_reader::count_member_or_none(spec, "line");
      if (!spec_line) spec_line = json_reader::count_member_or_none(spec, "column");
      const std::string* spec_file_member = json_reader::string_member_or_null(spec, "file");
      const std::optional<std::string> spec_file = spec_file_member ? std::optional<std::string>(*spec_file_member) : file;
      const json* tests = json_reader::member_or_null(spec, "tests");
      if (!tests || !tests->is_array()) continue;
      for (const json& t : *tests) {
        if (!is_nonempty_object(t)) continue;
        const json* results = json_reader::member_or_null(t, "results");
        // Only the first failing result is reported, so a test that failed on three attempts gives
        // one entry. A test that failed once and then passed on a retry is listed as well.
        const json* first_failing = nullptr;
        if (results && results->is_array()) {
          for (const json& r : *results) {
            if (is_failing_result(r)) {
              first_failing = &r;
              break;
            }
          }
        }
        const bool failed = status_in(t, {"failed", "timedOut", "unexpected", "interrupted"}) || first_failing;
        if (!failed || !first_failing) continue;
        const std::string* test_file = json_reader::string_member_or_null(t, "file");
        std::optional<std::uint64_t> line = json_reader::count_member_or_none(t, "line");
        // The test's own position goes before that of its spec. The file is chosen the same way:
        // test, spec, enclosing suites, then "<unknown>".
        if (!line) line = spec_line;
        out.push_back({line, test_file ? *test_file : spec_file.value_or("<unknown>"), title ? *title : "failed test",
                       result_message(*first_failing)});
      }
    }
  }
  if (const json* children = json_reader::member_or_null(suite, "suites"); children && children->is_array()) {
    for (const json& child : *children) walk_suite(child, file, out);
  }
}

// `report` is `output` without its leading white space. Both are passed because a report that does
// not parse is treated from the untouched output.
std::string compress_json(std::string_view output, std::string_view report) {
  // Parses without exceptions; text behind the closing brace also makes the value a discarded one.
  const json doc = json::parse(report, nullptr, false);
  if (doc.is_discarded()) return output_text::default_treatment(output);
  const json* stats = json_reader::member_or_null(doc, "stats");
  // A missing count reads as 0, so a report without "stats" still gets a count line.
  const std::uint64_t passed = stats ? json_reader::count_member_or_none(*stats, "expected").value_or(0) : 0;
  const std::uint64_t failed = stats ? json_reader::count_member_or_none(*stats, "unexpected").value_or(0) : 0;
  std::vector<Failure> failures;
  if (const json* suites = json_reader::member_or_null(doc, "suites"); suites && suites->is_array()) {
    for (const json& suite : *suites) walk_suite(suite, std::nullopt, failures);
  }
  // These numbers come from "stats" and not from the list of failures, so they can differ from the
  // number of blocks below.
  std::string text = fmt::format("{} tests: {} passed, {} failed", passed + failed, passed, failed);
  for (std::size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
    const Failure& f = failures[i];
    text += "\n\n[" + f.file;
    if (f.line) fmt::format_to(std::back_inserter(text), ":{}", *f.line);
    text += "] " + f.title;
    const std::vector<std::string_view> lines = text::split_lines(f.message);
    // Blank lines are skipped but use up the limit: a message with 4 blanks among its first 20
    // lines shows 16.
    for (std::size_t k = 0; k < lines.size() && k < kMessageLines; ++k) {
      if (text::trim_whitespace(lines[k]).empty()) continue;
      text += "\n  ";
      text += text::trim_trailing_whitespace(lines[k]);
    }
  }
  // With 23 failures the first 20 are shown and this adds "+3 more failures".
  if (failures.size() > kFailuresShown) fmt::format_to(std::back_inserter(text), "\n+{} more failures", failures.size() - kFailuresShown);
  return finish(text);
}

// --- line and list reporters ---------------------------------------------------------------

std::string compress_text(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::optional<std::uint64_t> count;
  std::optional<std::string_view> duration;
  bool failed = false;
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // Not a plain counting loop, because a failure block moves i forward over the lines it takes.
  while (i < lines.size()) {
    const std::string_view l = without_leading_whitespace(lines[i]);
    if (const auto n = run_line_count(l)) {
      // A first value for the count, the number of tests started; an "N passed" line further down
      // replaces it.
      if (!count) count = n;
      duration = parenthesised(l);
    } else if (has_passed_mark(l)) {
    } else if (is_failure_heading(l)) {
      // Headings are tested before summary lines because one such as "1) a › login failed" fits
      // both, and as a summary line it would lose the block below it.
      failed = true;
      kept.push_back(lines[i]);
      while (i + 1 < lines.size()) {
        // Looks one line ahead, so the line that ends the block is left for the outer loop to
        // judge. A following heading does not end the block; it is kept as part of it.
        const std::string_view next = without_leading_whitespace(lines[i + 1]);
        if (is_summary_line(next) || has_passed_mark(next)) break;
        kept.push_back(lines[++i]);
      }
    } else if (is_summary_line(l)) {
      // A run cut short counts what was interrupted or never ran: it did not pass.
      if (contains(l, "failed") || contains(l, " interrupted") || contains(l, " did not run")) failed = true;
      const std::vector<std::string_view> words = text::split_whitespace(l);
      // "5 passed (3.2s)" sets the count to 5 and the duration to "3.2s". Without parentheses the
      // earlier duration stays.
      if (words.size() >= 2 && words[1] == "passed") {
        if (const auto n = parse_count(words[0])) {
          count = n;
          if (const auto d = parenthesised(l)) duration = d;
        }
      }
      kept.push_back(lines[i]);
    }
    ++i;
  }
  // The one-line form needs a count and no sign of failure; the kept lines are then dropped.
  // Without a count, even a run with no failure goes on to the kept lines.
  if (!failed && count) {
    return finish(duration ? fmt::format("playwright: {} tests passed ({})", *count, *duration)
                           : fmt::format("playwright: {} tests passed", *count));
  }
  if (kept.empty()) return output_text::default_treatment(output);
  return finish(output_text::join_line_views(kept));
}

}  // namespace

// Recognises "Running 5 tests using 2 workers" and gives 5. More words may follow the fifth; a
// changed word or a number that does not parse gives nothing.
std::optional<std::uint64_t> run_line_count(std::string_view line) {
  line = without_leading_whitespace(line);
  if (!line.starts_with("Running ")) return std::nullopt;
  const std::vector<std::string_view> w = text::split_whitespace(line.substr(8));
  if (w.size() < 5) return std::nullopt;
  const auto n = parse_count(w[0]);
  if (!n || (w[1] != "test" && w[1] != "tests") || w[2] != "using" || !parse_count(w[3]) ||
      (w[4] != "worker" && w[4] != "workers")) {
    return std::nullopt;
  }
  return n;
}

bool PlaywrightCompressor::matches(std::string_view command) const {
  // The word may stand anywhere, since a runner can come first, as in "npx playwright test".
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "playwright") return true;
  }
  return false;
}

bool PlaywrightCompressor::matches_output(std::string_view output) const {
  // The line scan comes first and the brace test next, so the costly parse is done only for output
  // that can be a JSON object.
  if (text::any_line(output, [](std::string_view line) { return run_line_count(line).has_value(); })) return true;
  const std::string_view s = without_leading_whitespace(output);
  if (!s.starts_with('{')) return false;
  const json doc = json::parse(s, nullptr, false);
  // A failed parse gives a discarded value, which is no object, so it ends in false here without
  // an exception.
  return doc.is_object() && doc.contains("stats") && doc.contains("suites");
}

CompressResult PlaywrightCompressor::compress(std::string_view, std::string_view output) const {
  const std::string_view s = without_leading_whitespace(output);
  return compressor_result(s.starts_with('{') ? compress_json(output, s) : compress_text(output));
}

}  // namespace qor::compress::playwright
