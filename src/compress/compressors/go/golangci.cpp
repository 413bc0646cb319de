/*
 * Turns golangci-lint output into a short report by one of two paths. Output that opens with a
 * brace and shows the issues key early is read member by member through a cursor, then grouped by
 * linter; other text goes through a line scan that keeps positioned lines and the issue summary.
 * On success each reader leaves the cursor just past its value, and a mismatch returns false
 * through all the callers, so an unreadable report gets plain cleanup and never a partial list.
 */
#include "compress/compressors/go/golangci.h"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compress/output_text.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace qor::compress::go {
namespace {

constexpr std::string_view kClean = "golangci-lint: clean";
constexpr std::size_t kIssuesKeyWindow = 200;  // characters

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view unindented(std::string_view line) { return line.substr(text::leading_whitespace(line).size()); }

// The digits at `pos` and the ":" after them; the position after the colon, or npos.
std::size_t after_number_and_colon(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  // In "12:5: x", position 0 gives 3 and position 3 gives 5; a missing number, a missing colon or
  // the end of the text gives npos.
  if (pos == start || pos >= s.size() || s[pos] != ':') return std::string_view::npos;
  return pos + 1;
}

// "3 issues:": digits, then " issues:", nothing else.
bool is_issue_count_line(std::string_view t) {
  constexpr std::string_view kTail = " issues:";
  // The size test turns away a bare " issues:", which the digit loop would accept because it would
  // have nothing to check.
  if (!t.ends_with(kTail) || t.size() == kTail.size()) return false;
  for (char c : t.substr(0, t.size() - kTail.size())) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The linter's own report that it could not run: a logged error or the command's error line.
bool is_run_error_line(std::string_view t) {
  return t.starts_with("ERRO ") || t.starts_with("ERRO[") || t.starts_with("Error: ") ||
         t.starts_with("level=error ") || t.find(" level=error ") != std::string_view::npos;
}

// Whether "\"Issues\"" occurs within the first 200 characters (not bytes) of `s`.
bool issues_key_near_start(std::string_view s) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < s.size() && chars < kIssuesKeyWindow) {
    const std::size_t n = text::utf8_sequence_length(s, end);
    // A length of 0 counts as one character of one byte, so that the window still moves forward
    // over it.
    end += n == 0 ? 1 : n;
    ++chars;
  }
  return s.substr(0, end).find("\"Issues\"") != std::string_view::npos;
}

using json_reader::Cursor;

// Reads one object's members: `member` reads the value of a key its record names (false when
// that value is unreadable or the key came before) or sets `skip` for any other key.
template <class F>
bool read_record(Cursor& c, F&& member) {
  // The cursor must already stand on the brace, as white space is not skipped here. For each key,
  // `member` has to consume the value or set `skip`; doing neither would leave the cursor before
  // the value when the next member is due.
  if (c.peek() != '{') return false;
  return c.read_members([&](std::string& key) {
    bool skip = false;
    if (!member(key, skip)) return false;
    if (!skip) return true;
    // A skipped value is still parsed, since that moves the cursor past it, and one that cannot be
    // read fails the record.
    nlohmann::json ignored;
    return c.read_value(ignored);
  });
}

bool read_string_value(Cursor& c, std::string& out) {
  c.skip_ws();
  // The quote is checked first, so null or a number where text belongs fails the read.
  return c.peek() == '"' && c.read_string(out);
}

bool read_unsigned_value(Cursor& c, std::uint64_t& out) {
  nlohmann::json v;
  // Zero is accepted, and `out` keeps its old value when the read fails.
  if (!c.read_value(v) || !v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_position(Cursor& c, GolangciPosition& pos) {
  c.skip_ws();
  bool file = false, line = false, column = false;
  const bool ok = read_record(c, [&](const std::string& key, bool& skip) {
    // `std::exchange` returns the flag's old value and sets it, so the first "Filename" goes on to
    // be read and a second one fails the record.
    if (key == "Filename") return !std::exchange(file, true) && read_string_value(c, pos.filename);
    if (key == "Line") return !std::exchange(line, true) && read_unsigned_value(c, pos.line);
    if (key == "Column") return !std::exchange(column, true) && read_unsigned_value(c, pos.column);
    skip = true;
    return true;
  });
  // A well-formed object that lacks one of the three keys fails here, because its flag was never
  // set.
  return ok && file && line && column;
}

bool read_issue(Cursor& c, GolangciIssue& issue) {
  c.skip_ws();
  bool linter = false, message = false, pos = false;
  const bool ok = read_record(c, [&](const std::string& key, bool& skip) {
    if (key == "FromLinter") return !std::exchange(linter, true) && read_string_value(c, issue.from_linter);
    if (key == "Text") return !std::exchange(message, true) && read_string_value(c, issue.text);
    // The position is a nested record read with the same cursor, so a failure inside it fails the
    // issue too.
    if (key == "Pos") return !std::exchange(pos, true) && read_position(c, issue.pos);
    skip = true;
    return true;
  });
  return ok && linter && message && pos;
}

bool read_issues(Cursor& c, std::vector<GolangciIssue>& issues) {
  c.skip_ws();
  if (c.peek() != '[') return false;
  c.bump();
  c.skip_ws();
  // The empty array is settled before the loop, which expects an issue at each turn; for the same
  // reason a comma right before the closing bracket fails the read.
  if (c.peek() == ']') {
    c.bump();
    return true;
  }
  while (true) {
    GolangciIssue issue;
    if (!read_issue(c, issue)) return false;
    issues.push_back(std::move(issue));
    c.skip_ws();
    if (c.peek() == ',') {
      c.bump();
      continue;
    }
    if (c.peek() == ']') {
      c.bump();
      return true;
    }
    return false;
  }
}

std::string json_report(const std::vector<GolangciIssue>& issues) {
  // The map holds views and pointers into `issues`, which must stay unchanged while it is in use.
  // Linters come out in the byte order of their names, and the issues of one linter keep the
  // report's order.
  std::map<std::string_view, std::vector<const GolangciIssue*>> by_linter;
  for (const GolangciIssue& issue : issues) by_linter[issue.from_linter].push_back(&issue);
  // Two issues from errcheck and one from unused give "golangci-lint: 3 issues", then "errcheck
  // (2):" over two indented lines and "unused (1):" over one.
  std::string out = fmt::format("golangci-lint: {} issues", issues.size());
  for (const auto& [linter, list] : by_linter) {
    out += fmt::format("\n{} ({}):", linter, list.size());
    for (const GolangciIssue* issue : list) {
      out += fmt::format("\n  {}:{}:{}: {}", issue->pos.filename, issue->pos.line, issue->pos.column, issue->text);
    }
  }
  return output_text::join_trimmed_lines(out);
}

std::string text_report(std::string_view output) {
  std::vector<std::string_view> kept;
  std::vector<std::string_view> run_errors;
  bool in_summary = false;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = unindented(line);
    if (in_summary) {
      // `t` has lost its indentation, so a line of white space alone is empty here and does not
      // end the summary.
      if (t.empty() || t.starts_with('*')) {
        kept.push_back(line);
      } else {
        in_summary = false;
      }
      continue;
    }
    if (is_diagnostic_line(t)) {
      kept.push_back(line);
    } else if (is_issue_count_line(t)) {
      kept.push_back(line);
      // The "*" lines that follow need no position of their own; this flag is what gets them kept.
      in_summary = true;
    } else if (is_run_error_line(t)) {
      run_errors.push_back(line);
    }
  }
  // A run that stopped before linting reports nothing to keep; its own error lines say why, where
  // "clean" would say that the code is.
  if (kept.empty() && run_errors.empty()) return std::string(kClean);
  return output_text::join_trimmed_lines(output_text::join_line_views(kept.empty() ? run_errors : kept));
}

}  // namespace

bool is_diagnostic_line(std::string_view text) {
  const std::size_t at = text.find(".go:");
  if (at == std::string_view::npos) return false;
  // In "a.go:12:5: x" the match is at 1, the line number starts at 5 and the column at 8.
  // "a.go:12: x" fails, as no digit stands at 8.
  const std::size_t column = after_number_and_colon(text, at + 4);
  return column != std::string_view::npos && after_number_and_colon(text, column) != std::string_view::npos;
}

std::optional<std::vector<GolangciIssue>> read_golangci_json(std::string_view text) {
  Cursor c(text);
  c.skip_ws();
  std::vector<GolangciIssue> issues;
  bool have_issues = false;
  const bool ok = read_record(c, [&](const std::string& key, bool& skip) {
    if (key == "Issues") return !std::exchange(have_issues, true) && read_issues(c, issues);
    skip = true;
    return true;
  });
  // `issues` may be partly filled when a later issue fails; returning nothing keeps such a list
  // from the caller.
  if (!ok) return std::nullopt;
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return issues;
}

bool GolangciCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (word == "golangci-lint") return true;
  }
  return false;
}

CompressResult GolangciCompressor::compress(std::string_view, std::string_view output) const {
  if (text::trim_whitespace(output).empty()) return compressor_result(std::string(kClean));
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  // Text that merely opens with a brace, without the key near its start, goes to the line scan
  // below.
  if (s.starts_with('{') && issues_key_near_start(s)) {
    std::optional<std::vector<GolangciIssue>> issues = read_golangci_json(output);
    // Unreadable JSON does not go to the line scan, which might find nothing to keep in it and
    // would then report that there are no issues.
    if (!issues) return plain_cleanup(output);
    if (issues->empty()) return compressor_result(std::string(kClean));
    return compressor_result(json_report(*issues));
  }
  return compressor_result(text_report(output));
}

bool GolangciCompressor::matches_output(std::string_view output) const {
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  if (s.starts_with('{')) {
    // With exceptions turned off, bad JSON gives a discarded value, and the line tests below still
    // get their turn. The entries of the array are not checked here, so a recognised report can
    // still prove unreadable in `compress`.
    const nlohmann::json value = nlohmann::json::parse(s.begin(), s.end(), nullptr, false);
    if (!value.is_discarded() && value.is_object()) {
      const auto it = value.find("Issues");
      if (it != value.end() && it->is_array()) return true;
    }
  }
  // The flags carry over from line to line, so the position and the count may come in either
  // order.
  bool diagnostic = false, count = false;
  return text::any_line(output, [&](std::string_view line) {
    const std::string_view t = unindented(line);
    diagnostic = diagnostic || is_diagnostic_line(t);
    count = count || is_issue_count_line(t);
    return diagnostic && count;
  });
}

}  // namespace qor::compress::go
