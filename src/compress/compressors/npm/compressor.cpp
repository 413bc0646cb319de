/*
 * Chooses a treatment by npm's sub-command: one filter for installs and publishes, one for audits,
 * and the plain cleanup for the rest. Both filters go through the lines in order, collect views of
 * those to keep, count what they hide and join the views at the end. The views point into the
 * output and, for the count line, into a local string, so both must outlive the join.
 */
#include "compress/compressors/npm/compressor.h"

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::npm {
namespace {

std::string_view without_leading_whitespace(std::string_view line) {
  // A printable ASCII byte is no white space and begins none: most lines of a log need no call.
  const auto first = line.empty() ? 0u : static_cast<unsigned char>(line.front());
  // An empty line reads as 0 and goes on to the full check, as do bytes from 0x80 up, which may
  // begin a multi-byte space. The unsigned cast keeps those bytes from comparing as negative.
  if (first > ' ' && first < 0x80) return line;
  line.remove_prefix(text::leading_whitespace(line).size());
  return line;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// npm 10.6 and later name the level where older ones printed "ERR!" and "WARN".
bool is_error_line(std::string_view t) { return t.starts_with("npm ERR!") || t.starts_with("npm error"); }
bool is_deprecation(std::string_view t) {
  return t.starts_with("npm WARN deprecated ") || t.starts_with("npm warn deprecated ");
}
bool is_log_noise(std::string_view t) {
  // "npm verb" covers "npm verbose" too.
  return t.starts_with("npm http fetch") || t.starts_with("npm timing") || t.starts_with("npm verb");
}

// An advisory's heading: the "VULN " form, or "# name - title".
bool is_vulnerability_line(std::string_view t) {
  // The " - " keeps a plain title such as "# npm audit report" from counting as an advisory.
  return t.starts_with("VULN ") || (t.starts_with("# ") && contains(t, " - "));
}

std::string joined(const std::vector<std::string_view>& kept) {
  return output_text::join_trimmed_lines(output_text::join_line_views(kept));
}

}  // namespace

bool NpmCompressor::matches(std::string_view command) const {
  return output_text::leading_word(command) == "npm";
}

CompressResult NpmCompressor::compress(std::string_view command, std::string_view output) const {
  // A command without a listed sub-command gives "" here and falls through to the plain cleanup.
  const std::string_view sub = output_text::listed_word_after(command, "npm", kSubcommands).value_or("");
  if (sub == "install" || sub == "i" || sub == "ci" || sub == "publish") {
    return compressor_result(compress_install(output));
  }
  if (sub == "audit") return compressor_result(compress_audit(output));
  return plain_cleanup(output);
}

bool is_summary_line(std::string_view line) {
  const std::string_view t = without_leading_whitespace(line);
  // A number stands before some phrases, as in "12 packages are looking for funding", so those are
  // looked for anywhere in the line; the others must open it.
  return t.starts_with("audited ") || t.starts_with("found ") || contains(t, " vulnerabilities") ||
         contains(t, " packages are looking for funding") || t.starts_with("published ") || t.starts_with("+ ");
}

std::string compress_install(std::string_view output) {
  constexpr std::size_t kTailLines = 5;
  constexpr std::uint64_t kShownDeprecations = 5;
  const std::vector<std::string_view> lines = text::split_lines(output);
  const std::size_t tail_start = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  // Found in a pass of its own, because an "added" line is dropped on account of an "audited" line
  // that may come after it.
  bool audited = false;
  for (std::string_view line : lines) {
    if (without_leading_whitespace(line).starts_with("audited ")) {
      audited = true;
      break;
    }
  }
  std::vector<std::string_view> kept;
  std::uint64_t deprecations = 0, hidden = 0;
  std::size_t after_last_deprecation = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = without_leading_whitespace(line);
    // Noise and deprecations are settled before the tail test, so the last five lines can lose
    // some of theirs too.
    if (is_log_noise(t)) continue;
    if (is_deprecation(t)) {
      if (++deprecations > kShownDeprecations) {
        ++hidden;
      } else {
        kept.push_back(line);
        // Remembers the place right behind the last warning shown, where the count of hidden ones
        // is inserted after the loop.
        after_last_deprecation = kept.size();
      }
      continue;
    }
    if (audited && t.starts_with("added ")) continue;
    if (i < tail_start && !is_error_line(t) && !is_summary_line(line)) continue;
    kept.push_back(line);
  }
  // Nine deprecations give "... and 4 more deprecation warnings". The string is named because kept
  // holds only a view of it until the join.
  const std::string more = hidden ? fmt::format("... and {} more deprecation warnings", hidden) : std::string();
  if (hidden) kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(after_last_deprecation), more);
  return joined(kept);
}

std::string compress_audit(std::string_view output) {
  constexpr std::uint64_t kShownVulnerabilities = 10;
  std::vector<std::string_view> kept;
  std::uint64_t seen = 0, hidden = 0;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = without_leading_whitespace(line);
    if (is_vulnerability_line(t)) {
      // Hidden headings raise seen as well, and seen above ten is what drops the detail lines
      // below: those under the tenth heading stay, those from the eleventh on go. With 13
      // headings, hidden ends at 3.
      if (++seen > kShownVulnerabilities) {
        ++hidden;
      } else {
        kept.push_back(line);
      }
    } else if (t.starts_with("found ") || t.starts_with("npm audit fix") || seen <= kShownVulnerabilities ||
               contains(t, " vulnerabilities")) {
      kept.push_back(line);
    }
  }
  const std::string more = hidden ? fmt::format("... and {} more vulnerabilities", hidden) : std::string();
  if (hidden) kept.push_back(more);
  return joined(kept);
}

}  // namespace qor::compress::npm
