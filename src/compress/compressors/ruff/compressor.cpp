/*
 * Turns ruff's report into violation lines and totals. compress answers a clean run at once, sends
 * bracketed output to compress_json and the rest to compress_text. Both build a list of classed
 * items, let cap_lines_by_class limit it and pass the result through finish. The items are views,
 * so the strings behind them must stay in place until the cap has run. matches_output recognises
 * text reports with the same is_violation_line and is_found_line that compress_text uses.
 */
#include "compress/compressors/ruff/compressor.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/json_fields.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::ruff {

namespace {

using json_fields::Json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A rule code: "F401", "UP006", "PLR0913".
bool is_rule_code(std::string_view word) {
  // A capital first and a digit somewhere later: "F401" passes at its "4", while "Found" has no
  // digit and fails.
  if (word.empty() || word[0] < 'A' || word[0] > 'Z') return false;
  for (char c : word.substr(1)) {
    if (is_digit(c)) return true;
  }
  return false;
}

std::string_view first_word(std::string_view s) { return output_text::next_word(s); }

// The full layout's second line, "--> path:row:col": the position, or nothing.
std::optional<std::string_view> arrow_position(std::string_view trimmed) {
  if (!trimmed.starts_with("--> ")) return std::nullopt;
  const std::string_view position = output_text::trim(trimmed.substr(4));
  // Splits from the right, so a colon inside the path does no harm. In "src/a.py:10:5" col is 11
  // and row is 8, giving "10" and "5" as the numbers. Refusing col 0 also keeps col - 1 from
  // wrapping round.
  const std::size_t col = position.rfind(':');
  if (col == std::string_view::npos || col == 0) return std::nullopt;
  const std::size_t row = position.rfind(':', col - 1);
  if (row == std::string_view::npos || row == 0) return std::nullopt;
  if (!output_text::parse_unsigned_decimal(position.substr(row + 1, col - row - 1)) ||
      !output_text::parse_unsigned_decimal(position.substr(col + 1))) {
    return std::nullopt;
  }
  return position;
}

CompressResult finish(ClassCap cap) {
  return finish_summary(compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

CompressResult compress_json(std::string_view output, std::string_view report) {
  const Json value = json_fields::parse_whole(report);
  // Text can also begin with "[" and end with "]", so a failed parse falls back to the whole
  // untrimmed output.
  if (!value.is_array()) return plain_cleanup(output);
  if (value.empty()) return finish_summary(compressor_result("ruff: clean"));
  // The keys are views into the parsed value, which must outlive the map. Its sorted order is the
  // order of the per-rule lines.
  std::map<std::string_view, std::uint64_t> per_rule;
  std::vector<std::string> texts;
  texts.reserve(value.size() + 1);
  // Lines past the error class's limit are counted but left unwritten: the class cap drops them.
  const std::uint64_t shown = class_limit(LineClass::error).value_or(UINT64_MAX);
  for (const Json& v : value) {
    const std::string_view code = json_fields::string_at(v, "code").value_or("RUF");
    // Counted before the limit is tested, so the per-rule totals include violations whose lines
    // are not shown.
    ++per_rule[code];
    if (texts.size() >= shown) {
      // The empty string holds the violation's place: with a limit of 2, five violations still
      // give five error items, and the cap can count three as dropped.
      texts.emplace_back();
      continue;
    }
    const std::string_view file = json_fields::string_at(v, "filename").value_or("<unknown>");
    const std::uint64_t row = json_fields::as_unsigned(json_fields::find(v, "/location/row")).value_or(0);
    texts.push_back(fmt::format("{}: {}:{}", code, file, row));
  }
  texts.push_back(fmt::format("ruff: {} violations across {} rules", value.size(), per_rule.size()));
  std::vector<ClassedText> items;
  items.reserve(texts.size() + per_rule.size());
  // Items are made only now that texts has stopped growing, since a reallocation would break their
  // views. The last text is the summary, left out here and added as essential below.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) items.push_back({texts[i], LineClass::error});
  items.push_back({texts.back(), LineClass::essential});
  std::vector<std::string> counts;
  // Needed for correctness, not just speed: items hold views of these strings, and without the
  // reserve a later push_back could move them.
  counts.reserve(per_rule.size());
  for (const auto& [code, n] : per_rule) {
    counts.push_back(fmt::format("{}: {}", code, n));
    items.push_back({counts.back(), LineClass::essential});
  }
  return finish(cap_lines_by_class(items));
}

CompressResult compress_text(std::string_view output) {
  std::vector<ClassedText> items;
  // Full-layout violations rewritten in the concise layout; a deque keeps the items' views put.
  std::deque<std::string> rewritten;
  // The full layout names the rule first and the position on the next line: a rule line waits here
  // for that line, and is dropped when another follows.
  std::optional<std::string_view> rule_line;
  const std::uint64_t error_limit = class_limit(LineClass::error).value_or(UINT64_MAX);
  std::uint64_t errors = 0;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view l = output_text::trim(line);
    if (rule_line) {
      const std::string_view waiting = *rule_line;
      // Cleared whatever this line turns out to be. If it is no position, it goes on to the tests
      // below and may itself become the waiting rule line.
      rule_line.reset();
      if (const auto position = arrow_position(l)) {
        // Past the error class's limit the class cap drops the line whatever it says.
        if (++errors > error_limit) {
          // The empty item still counts as a dropped error, and the formatting is saved.
          items.push_back({{}, LineClass::error});
          return;
        }
        // "F401 unused import" followed by "--> a.py:3:1" becomes "a.py:3:1: F401 unused import".
        rewritten.push_back(fmt::format("{}: {}", *position, waiting));
        items.push_back({rewritten.back(), LineClass::error});
        return;
      }
    }
    // Must come before the rule-code test: the first word of "A1.py:3:1: F401 x" has a capital and
    // a digit, and would pass as a code.
    if (is_violation_line(l)) {
      ++errors;
      items.push_back({line, LineClass::error});
    } else if (is_rule_code(first_word(l))) {
      rule_line = l;
    } else if (is_found_line(l) || l.starts_with("[*]")) {
      items.push_back({line, LineClass::essential});
    }
  });
  if (items.empty()) return plain_cleanup(output);
  return finish(cap_lines_by_class(items));
}

}  // namespace

bool is_violation_line(std::string_view line) {
  // Splits from the left: "a.py:3:1: F401 unused" has its colons at 4, 6 and 8, so the numbers are
  // "3" and "1" and the code is the first word after the third.
  const std::size_t c1 = line.find(':');
  if (c1 == std::string_view::npos || c1 == 0) return false;
  const std::size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  const std::size_t c3 = line.find(':', c2 + 1);
  if (c3 == std::string_view::npos) return false;
  if (!output_text::parse_unsigned_decimal(line.substr(c1 + 1, c2 - c1 - 1)) ||
      !output_text::parse_unsigned_decimal(line.substr(c2 + 1, c3 - c2 - 1))) {
    return false;
  }
  return is_rule_code(first_word(line.substr(c3 + 1)));
}

bool is_found_line(std::string_view line) {
  if (!line.starts_with("Found ")) return false;
  line.remove_prefix(6);
  std::size_t n = 0;
  while (n < line.size() && is_digit(line[n])) ++n;
  // At least one digit is required; the number is never converted, so its length does not matter.
  if (n == 0) return false;
  line.remove_prefix(n);
  return line.starts_with(" error.") || line.starts_with(" errors.");
}

bool RuffCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "ruff") return true;
  }
  return false;
}

bool RuffCompressor::matches_output(std::string_view output) const {
  bool passed = false, violation = false, found = false;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    passed = passed || t == "All checks passed!";
    violation = violation || is_violation_line(t);
    found = found || is_found_line(t);
  });
  // Other linters print violations in the same path:row:col shape, so the "Found N errors." line
  // is required too. The JSON parse is left for last because it reads the whole output.
  if (passed || (violation && found)) return true;
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  if (!s.starts_with('[')) return false;
  const Json value = json_fields::parse_whole(s);
  if (!value.is_array()) return false;
  for (const Json& e : value) {
    // One element with all three keys is enough. An empty array names no tool and is not claimed,
    // though compress reports it as clean.
    if (e.is_object() && e.contains("code") && e.contains("filename") && e.contains("location")) return true;
  }
  return false;
}

CompressResult RuffCompressor::compress(std::string_view, std::string_view output) const {
  const std::string_view t = output_text::trim(output);
  if (t.empty() || t == "All checks passed!") return compressor_result("ruff: clean");
  if (t.starts_with('[') && t.ends_with(']')) return compress_json(output, t);
  return compress_text(output);
}

}  // namespace qor::compress::ruff
