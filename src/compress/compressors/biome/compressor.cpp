/*
 * Shortens biome's output along one of two paths, chosen by whether its first character past the
 * white space is an opening brace. The JSON path parses the report, reads each element into a flat
 * record, groups the records by category and prints a listing. The console path walks the lines
 * with a small state machine that keeps blocks and sets the closing totals aside. Both work on
 * views into the output or the parsed report, which must therefore outlive the grouping, and both
 * fall back to a plain cleanup when they don't recognise the form.
 */
#include "compress/compressors/biome/compressor.h"

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/json_fields.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::biome {

namespace {

using json_fields::Json;

constexpr std::string_view kHeavyRule = "\u2501";  // ━
constexpr std::size_t kMaxBytes = 24576;
constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kShownPerRule = 10;
constexpr std::size_t kCodeFrameLinesPerBlock = 3;

// The texts are views into the parsed report, or literals where a field was missing, so a record
// must not outlive the JSON value it was read from. A line of 0 means that no position was found.
struct Diagnostic {
  std::string_view category;
  std::string_view path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string_view severity;
  std::string_view message;
};

// Each field from the first of its candidates that exists with the right type.
std::string_view first_string(const Json& e, std::initializer_list<std::string_view> candidates,
                              std::string_view fallback) {
  for (std::string_view c : candidates) {
    if (const auto s = json_fields::string_at(e, c)) return *s;
  }
  return fallback;
}

// Zero stands for "not found". Lines count from 1, so read_diagnostic can use it to tell that the
// position is still open.
std::uint64_t first_unsigned(const Json& e, std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (const auto n = json_fields::as_unsigned(json_fields::find(e, c))) return *n;
  }
  return 0;
}

// The 1-based line and column (in characters) of a byte offset into a file's text; nothing when
// the offset lies past its end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> position_of(std::string_view source, std::uint64_t offset) {
  // An offset equal to the size is accepted: it is the position just after the last character.
  if (offset > source.size()) return std::nullopt;
  std::uint64_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::pair{line, column};
}

Diagnostic read_diagnostic(const Json& e) {
  // An element that is not an object finds no candidate and is made of the defaults alone.
  Diagnostic d{
      first_string(e, {"category", "rule", "/code/value", "source"}, "biome"),
      // biome 2 names the file in location.path.file and carries the file's text in sourceCode.
      first_string(e, {"/location/path/file", "/location/path", "/location/file", "file", "filePath"}, "<unknown>"),
      first_unsigned(e, {"/location/range/start/line", "/location/line"}),
      first_unsigned(e, {"/location/range/start/column", "/location/column"}),
      first_string(e, {"severity", "level"}, "error"),
      first_string(e, {"description", "message", "/message/text"}, "diagnostic"),
  };
  // Its position is then the span's start, a byte offset into that text.
  const Json* span = json_fields::find(e, "/location/span");
  const auto source = json_fields::string_at(e, "/location/sourceCode");
  // A line stated in the report wins; the span is converted only when there was none. Without the
  // source text the offset can't be turned into a line, and the position stays 0:0.
  if (d.line == 0 && span && span->is_array() && !span->empty() && source) {
    if (const auto start = json_fields::as_unsigned(&(*span)[0])) {
      // An offset past the end of the source leaves line and column at 0.
      if (const auto pos = position_of(*source, *start)) std::tie(d.line, d.column) = *pos;
    }
  }
  return d;
}

CompressResult finish(std::string text) {
  return compressor_result(output_text::cap_text(std::move(text), kMaxBytes, kMaxLines));
}

// A member that is not an array is passed over, so "errors" can still serve when "diagnostics" has
// another type. Null means that neither is usable, while an empty array is returned as such: the
// caller reports it as a run without diagnostics.
const Json* diagnostics_of(const Json& report) {
  for (std::string_view name : {"diagnostics", "errors"}) {
    const Json* list = json_fields::find(report, name);
    if (list && list->is_array()) return list;
  }
  return nullptr;
}

// `report` is `output` without its leading white space. Parsing uses the first, and the fallbacks
// clean up the second, so they see the whole output.
CompressResult compress_json(std::string_view output, std::string_view report) {
  const Json value = json_fields::parse_whole(report);
  if (!value.is_object() || value.empty()) return plain_cleanup(output);
  const Json* list = diagnostics_of(value);
  if (!list) return plain_cleanup(output);
  if (list->empty()) return finish("biome: no diagnostics");
  // The keys are views into `value`, which is declared earlier and so outlives the map. The map
  // puts the rules in order of their names, while diagnostics within a rule keep the report's
  // order.
  std::map<std::string_view, std::vector<Diagnostic>> groups;
  for (const Json& e : *list) {
    Diagnostic d = read_diagnostic(e);
    groups[d.category].push_back(d);
  }
  std::string out = fmt::format("biome: {} diagnostics", list->size());
  auto sink = std::back_inserter(out);
  for (const auto& [category, diagnostics] : groups) {
    fmt::format_to(sink, "\n{} ({})", category, diagnostics.size());
    for (std::size_t i = 0; i < diagnostics.size() && i < kShownPerRule; ++i) {
      const Diagnostic& d = diagnostics[i];
      fmt::format_to(sink, "\n  {}:{}:{} {} {}", d.path, d.line, d.column, d.severity, d.message);
    }
    // With 12 diagnostics in a rule, ten are listed and the line reads "+2 more diagnostics for
    // this rule".
    if (diagnostics.size() > kShownPerRule) {
      fmt::format_to(sink, "\n  +{} more diagnostics for this rule", diagnostics.size() - kShownPerRule);
    }
  }
  return finish(std::move(out));
}

bool is_summary_line(std::string_view t) {
  return t.starts_with("Found ") || t.starts_with("Skipped ") || t.starts_with("Fixed ") ||
         t.find("No fixes applied") != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "path:12:5" or "path:12:" as the whole trimmed line.
bool is_position_line(std::string_view t) {
  // Most lines end in neither, and the search for the colon below would walk the whole line.
  if (t.empty() || !(is_digit(t.back()) || t.back() == ':')) return false;
  // In "path:12:5" the last colon is at index 7 and the one before it at 4, with the digits "12"
  // between them. Nothing need follow the last colon, but "a:5" fails for want of a second one,
  // and "path::5" because the line number is empty.
  const std::size_t last = t.rfind(':');
  if (last == std::string_view::npos || last == 0) return false;
  for (char c : t.substr(last + 1)) {
    if (!is_digit(c)) return false;
  }
  const std::size_t first = t.rfind(':', last - 1);
  if (first == std::string_view::npos || first == 0 || first + 1 == last) return false;
  for (char c : t.substr(first + 1, last - first - 1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// These prefixes are looser than those in matches_output, where "parse" is missing and "format"
// needs its slash. There the output alone must prove that it is biome's.
bool is_console_header(std::string_view t) {
  return is_rule_header(t, {"lint/", "assist/", "parse", "format"});
}

// Lines whose first character past the indentation is ">", "|" or "│": a code frame's lines.
bool is_code_frame_line(std::string_view line) {
  const std::string_view rest = line.substr(text::leading_whitespace(line).size());
  return rest.starts_with('>') || rest.starts_with('|') || rest.starts_with("\u2502");
}

// A block runs from its position or rule header line up to the next such line or summary line.
CompressResult compress_console(std::string_view output) {
  std::vector<std::string_view> kept;
  std::vector<std::string_view> summary;
  bool any_block = false, in_block = false;
  std::size_t frames = 0;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    const bool closing = is_summary_line(t);
    const bool boundary = closing || is_position_line(t) || is_console_header(t);
    // The frame counter moves only on code-frame lines, since the first test cuts the expression
    // short. The fourth and later frame lines of a block are dropped, but message lines after them
    // are still kept.
    if (in_block && !boundary) {
      if (!is_code_frame_line(line) || ++frames <= kCodeFrameLinesPerBlock) kept.push_back(line);
      return;
    }
    // Reached by a boundary line, which ends the open block, or by a line outside a block, which
    // is dropped unless it opens one or is a total.
    in_block = false;
    if (closing) {
      summary.push_back(line);
    } else if (boundary && !t.starts_with("Checked ")) {
      any_block = in_block = true;
      frames = 0;
      kept.push_back(line);
    }
  });
  if (!any_block && summary.empty()) return plain_cleanup(output);
  // The added 1 counts the line feed after each line.
  std::size_t bytes = 0;
  for (std::string_view l : kept) bytes += l.size() + 1;
  for (std::string_view l : summary) bytes += l.size() + 1;
  // The extra line is the blank one that separates the totals from the blocks, so two totals take
  // three lines.
  const std::size_t summary_lines = summary.empty() ? 0 : summary.size() + 1;
  if (kept.size() + summary_lines <= kMaxLines && bytes <= kMaxBytes) {
    if (!kept.empty() && !summary.empty()) kept.push_back({});
    kept.insert(kept.end(), summary.begin(), summary.end());
    return compressor_result(output_text::cap_line_views(kept, kMaxBytes, kMaxLines));
  }
  // The totals close the text whatever the cap leaves of the blocks before them.
  std::string text =
      kept.empty() ? std::string()
                   : output_text::cap_line_views(kept, kMaxBytes, kMaxLines > summary_lines ? kMaxLines - summary_lines : 1);
  // With two totals the blocks were cut to 200 - 3 = 197 lines. The first total gets a blank line
  // before it only if some block text precedes it; the others just start a new line.
  for (std::size_t i = 0; i < summary.size(); ++i) {
    text += i == 0 && !text.empty() ? "\n\n" : i == 0 ? "" : "\n";
    text += output_text::trim_end(summary[i]);
  }
  return compressor_result(std::move(text));
}

}  // namespace

bool is_rule_header(std::string_view trimmed, std::initializer_list<std::string_view> prefixes) {
  const std::size_t bar = trimmed.find(kHeavyRule);
  if (bar == std::string_view::npos) return false;
  for (std::string_view word : text::split_whitespace(trimmed.substr(0, bar))) {
    for (std::string_view p : prefixes) {
      if (word.starts_with(p)) return true;
    }
  }
  return false;
}

bool BiomeCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "biome") return true;
  }
  return false;
}

// The JSON test comes first, and the parse is paid for only when the text begins with a brace.
// Text that fails it is still searched for console headers.
bool BiomeCompressor::matches_output(std::string_view output) const {
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  if (s.starts_with('{')) {
    const Json value = json_fields::parse_whole(s);
    if (value.is_object() && (value.contains("diagnostics") || value.contains("errors"))) return true;
  }
  bool header = false;
  text::for_each_line(output, [&](std::string_view line) {
    // The walk goes on after a hit, but the short circuit spares the header test for the remaining
    // lines.
    header = header || is_rule_header(output_text::trim(line), {"lint/", "assist/", "format/"});
  });
  return header;
}

CompressResult BiomeCompressor::compress(std::string_view, std::string_view output) const {
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  // Text that begins with a brace but is no report gets the plain cleanup inside compress_json and
  // is not tried as console output.
  if (s.starts_with('{')) return compress_json(output, s);
  return compress_console(output);
}

}  // namespace qor::compress::biome
