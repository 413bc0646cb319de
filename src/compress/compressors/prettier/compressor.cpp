/*
 * Sorts each line of prettier's output into message, timing or unknown. compress keeps messages
 * and unknown lines, while timing_of recognises the per-file lines of a write run, which are
 * counted or dropped. The count is printed only when no line was kept; otherwise the kept lines,
 * cut to the limits, are the whole result.
 */
#include "compress/compressors/prettier/compressor.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::prettier {

namespace {

constexpr std::size_t kMaxBytes = 32768;
constexpr std::size_t kMaxLines = 250;

enum class Timing { none, changed, unchanged };

// An empty string passes too, so callers check the unit after the number themselves.
bool digits_and_dots(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// A write run's "path 12ms" or "path 3ms (unchanged)". The path ends at the first blank, so a
// path with a blank in it is not taken for one.
Timing timing_of(std::string_view t) {
  const std::size_t blank = t.find(' ');
  if (blank == std::string_view::npos) return Timing::none;
  // For "a.js 12ms" this is "12ms", and for "a.js 3ms (unchanged)" it is "3ms (unchanged)";
  // stripping the suffix must leave only digits and dots.
  const std::string_view r = t.substr(blank + 1);
  if (r.size() <= 1) return Timing::none;
  constexpr std::string_view kUnchanged = "ms (unchanged)";
  bool timing = false;
  if (r.ends_with("ms") && digits_and_dots(r.substr(0, r.size() - 2))) timing = true;
  if (r.ends_with(kUnchanged) && digits_and_dots(r.substr(0, r.size() - kUnchanged.size()))) timing = true;
  // Covers a line without a path: in "12ms (unchanged)" the first blank comes after the time,
  // leaving only "(unchanged)" here.
  if (t.ends_with(kUnchanged) && r == "(unchanged)") timing = true;
  if (!timing) return Timing::none;
  return t.find("(unchanged)") != std::string_view::npos ? Timing::unchanged : Timing::changed;
}

}  // namespace

bool PrettierCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "prettier") return true;
  }
  return false;
}

bool PrettierCompressor::matches_output(std::string_view output) const {
  bool checking = false, warn = false, issues = false;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = line.substr(text::leading_whitespace(line).size());
    issues = issues || t.starts_with("Code style issues found");
    checking = checking || t == "Checking formatting...";
    warn = warn || t.starts_with("[warn] ");
  });
  // A "[warn] " line alone decides nothing, as other tools may print one; the heading must be
  // there as well, in either order.
  return issues || (checking && warn);
}

CompressResult PrettierCompressor::compress(std::string_view, std::string_view output) const {
  std::uint64_t changed = 0;
  std::vector<std::string_view> kept;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    if (t.empty() || t == "Checking formatting...") return;
    // Tested before timing_of, which would read "[warn] 12ms" as a path with its time and lose the
    // message.
    if (t.starts_with("[error]") || t.starts_with("[warn]") || t.find("Code style issues found") != std::string_view::npos) {
      kept.push_back(line);
      return;
    }
    // "a.js 12ms", "b.js 3ms (unchanged)" and "c.js 8ms" leave changed at 2 and nothing kept.
    switch (timing_of(t)) {
      case Timing::changed: ++changed; break;
      case Timing::unchanged: break;
      case Timing::none: kept.push_back(line); break;
    }
  });
  if (kept.empty()) return compressor_result(fmt::format("prettier: formatted {} files", changed));
  return compressor_result(output_text::cap_text(output_text::join_line_views(kept), kMaxBytes, kMaxLines));
}

}  // namespace qor::compress::prettier
