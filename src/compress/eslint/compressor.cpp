/*
 * Condenses an ESLint report, JSON or console text, into findings grouped by file and capped by
 * severity class. EslintCompressor::compress looks at the first character that is not whitespace
 * and hands over to compress_json or compress_console. Both fill a FindingsByFile map, turn it
 * into text with entries and pass the items to generic::cap_lines_by_class. Much of this works on
 * views, so the output, the parsed report and the storage strings must outlive the items built
 * from them.
 */
#include "compress/eslint/compressor.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/json_fields.h"
#include "support/text.h"

namespace qor::compress::eslint {

namespace {

using json_fields::Json;

struct Finding {
  // A view, unlike message and rule: it points at a literal or, for console text, at a word of the
  // output.
  std::string_view severity;  // "error", "warning" or "info"
  std::string message;
  std::optional<std::string> rule;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// Files in byte order; a file's findings in input order. The keys point into the output or into
// the parsed report, both of which outlive the map.
using FindingsByFile = std::map<std::string_view, std::vector<Finding>>;

constexpr std::string_view kCross = "\u2716";
constexpr std::string_view kCheck = "\u2714";

// Expects a trimmed line, since the mark must come first. " problem" matches singular and plural,
// as in "✖ 3 problems (2 errors, 1 warning)".
bool is_summary_line(std::string_view trimmed) {
  return trimmed.size() > 2 && (trimmed.starts_with(kCross) || trimmed.starts_with(kCheck)) &&
         trimmed.find(" problem") != std::string_view::npos;
}

bool is_severity(std::string_view word) { return word == "error" || word == "warning"; }

LineClass class_of(std::string_view severity) {
  if (severity == "error") return LineClass::error;
  if (severity == "warning") return LineClass::warning;
  return LineClass::issue;
}

// Yields two lines, the path and then the indented finding: "src/a.js", then "  3:5 error no-undef
// 'x' is not defined". The path is repeated for each finding, so an entry still makes sense when
// its neighbours are dropped.
std::string entry(std::string_view file, const Finding& f) {
  return fmt::format("{}\n  {}:{} {} {} {}", file, f.line, f.column, f.severity, f.rule ? std::string_view(*f.rule) : std::string_view("unknown"),
                     f.message);
}

// The entries of every finding, files in map order, each an item of its severity's class; the
// texts live in `storage`, reserved so that the items' views stay put.
std::vector<generic::ClassedText> entries(const FindingsByFile& files, std::vector<std::string>& storage,
                                          std::size_t extra_items) {
  std::size_t count = 0;
  for (const auto& [file, findings] : files) count += findings.size();
  // Growing the vector would move the strings, and views of short ones held inside the string
  // object would dangle. The count is a total capacity, so storage has to come in empty.
  storage.reserve(count);
  std::vector<generic::ClassedText> items;
  items.reserve(count + extra_items);
  for (const auto& [file, findings] : files) {
    for (const Finding& f : findings) {
      storage.push_back(entry(file, f));
      items.push_back({storage.back(), class_of(f.severity)});
    }
  }
  return items;
}

// Does not fail: a message that is not an object becomes an "info" finding at 0:0 with no text,
// and missing fields get the same defaults.
Finding json_finding(const Json& m) {
  Finding f{"info", {}, std::nullopt, 0, 0};
  if (!m.is_object()) return f;
  // 2 is an error and 1 a warning. Any other number, or no number, leaves the severity at "info".
  const auto severity = json_fields::as_unsigned(json_fields::find(m, "severity"));
  if (severity == 2u) f.severity = "error";
  else if (severity == 1u) f.severity = "warning";
  f.line = json_fields::as_unsigned(json_fields::find(m, "line")).value_or(0);
  f.column = json_fields::as_unsigned(json_fields::find(m, "column")).value_or(0);
  f.message = std::string(json_fields::string_at(m, "message").value_or(""));
  if (const auto rule = json_fields::string_at(m, "ruleId")) f.rule = std::string(*rule);
  return f;
}

// Takes the text twice: report starts at the "[" and is parsed, while output is the untouched
// original for the fallback when the parse gives no array.
CompressResult compress_json(std::string_view output, std::string_view report) {
  const Json value = json_fields::parse_whole(report);
  if (!value.is_array()) return generic::plain_cleanup(output);
  std::uint64_t errors = 0, warnings = 0;
  FindingsByFile files;
  for (const Json& file : value) {
    // Elements without a path share this one key.
    std::string_view path = "<unknown>";
    std::vector<Finding> findings;
    if (file.is_object()) {
      path = json_fields::string_at(file, "filePath").value_or(path);
      if (const Json* messages = json_fields::find(file, "messages"); messages && messages->is_array()) {
        findings.reserve(messages->size());
        for (const Json& m : *messages) {
          findings.push_back(json_finding(m));
          errors += findings.back().severity == "error";
          warnings += findings.back().severity == "warning";
        }
      }
    }
    // A second element for the same file replaces the first in the listing; its counts stay.
    if (!findings.empty()) files[path] = std::move(findings);
  }
  // Info findings are in neither sum, so a report that holds nothing else also ends here.
  if (errors + warnings == 0) return generic::compressor_result("eslint: no issues");
  std::vector<std::string> storage;
  // Needs a named string, because the item below only views it until the cap has run.
  const std::string count_line =
      fmt::format("eslint: {} issues ({} errors, {} warnings)", errors + warnings, errors, warnings);
  std::vector<generic::ClassedText> items;
  items.reserve(1);
  items.push_back({count_line, LineClass::essential});
  std::vector<generic::ClassedText> rest = entries(files, storage, 0);
  // The count line goes first and the findings follow, the reverse of the console route, where the
  // summary comes last.
  items.insert(items.end(), rest.begin(), rest.end());
  generic::ClassCap cap = generic::cap_lines_by_class(items);
  return generic::finish_summary(generic::compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

// The message and rule from the words after the severity: the last word is the rule when it holds
// "/" or "-" or begins with "@" ("no-undef", "plugin/rule", "@scope/rule"); a plain last word such
// as "semi" stays in the message.
void split_message(const std::vector<std::string_view>& words, std::size_t from, Finding& f) {
  std::string m;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) m.push_back(' ');
    m.append(words[i]);
  }
  const std::size_t space = m.rfind(' ');
  if (space != std::string::npos) {
    const std::string_view last = std::string_view(m).substr(space + 1);
    if (last.find_first_of("/-") != std::string_view::npos || last.starts_with('@')) {
      // The copy must come before the resize, because last is a view into the tail of m that is
      // about to be cut off.
      f.rule = std::string(last);
      m.resize(text::trim_trailing_whitespace(std::string_view(m).substr(0, space)).size());
    }
  }
  f.message = std::move(m);
}

// The line and column of a finding: both unsigned decimals once trimmed.
bool read_position(std::string_view line, std::string_view column, Finding& f) {
  const auto l = generic::parse_unsigned_decimal(text::trim_whitespace(line));
  const auto c = generic::parse_unsigned_decimal(text::trim_whitespace(column));
  // Nothing is stored unless both numbers parse, so f never gets half a position.
  if (!l || !c) return false;
  f.line = *l;
  f.column = *c;
  return true;
}

// "path:line:col: severity message rule": the file, or nothing when the line is not one.
std::optional<std::string_view> one_line_finding(std::string_view t, Finding& f) {
  const std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = t.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::size_t c3 = t.find(':', c2 + 1);
  if (c3 == std::string_view::npos) return std::nullopt;
  // For "src/a.js:3:5: error ..." the colons are at 8, 10 and 12, which gives "3" and "5" here and
  // leaves the severity as the first word after the third colon.
  if (!read_position(t.substr(c1 + 1, c2 - c1 - 1), t.substr(c2 + 1, c3 - c2 - 1), f)) return std::nullopt;
  const std::vector<std::string_view> words = text::split_whitespace(t.substr(c3 + 1));
  if (words.empty() || !is_severity(words[0])) return std::nullopt;
  f.severity = words[0];
  split_message(words, 1, f);
  // A view into the output, so it can serve directly as a map key.
  return text::trim_whitespace(t.substr(0, c1));
}

// "line:col severity message rule" under a file line.
bool indented_finding(std::string_view t, Finding& f) {
  const std::vector<std::string_view> words = text::split_whitespace(t);
  if (words.size() < 2 || !is_severity(words[1])) return false;
  const std::size_t colon = words[0].find(':');
  // Both sides of the colon must hold something, so ":5" and "3:" are turned down before any
  // number is read.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == words[0].size()) return false;
  if (!read_position(words[0].substr(0, colon), words[0].substr(colon + 1), f)) return false;
  f.severity = words[1];
  split_message(words, 2, f);
  return true;
}

CompressResult compress_console(std::string_view output) {
  // The path that indented findings belong to. It holds until the next file line; blank lines,
  // summaries and one-line findings do not reset it.
  std::optional<std::string_view> current_file;
  std::optional<std::string_view> summary;
  FindingsByFile files;
  bool any = false;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = text::trim_whitespace(line);
    if (t.empty()) continue;
    if (is_summary_line(t)) {
      // When several summary lines occur, the last one wins.
      summary = t;
      continue;
    }
    Finding f;
    // The order of the tests matters: a line is tried as a finding first and only then as a file
    // line. A failed one-line try may leave a position in f, but indented_finding overwrites it
    // before it succeeds, and the rule is set only once a severity has matched.
    if (const auto file = one_line_finding(t, f)) {
      files[*file].push_back(std::move(f));
      any = true;
    } else if (current_file && indented_finding(t, f)) {
      files[*current_file].push_back(std::move(f));
      any = true;
    } else if (text::whitespace_char_length(line) == 0 && t.find(": ") == std::string_view::npos &&
               line.find_first_of("/\\.") != std::string_view::npos) {
      // A file line starts at the left margin, has no ": " and holds a slash, backslash or dot.
      // This keeps notices such as "Warning: see docs/a.md" from becoming the current file.
      current_file = t;
    }
  }
  if (!any) {
    if (!summary) return generic::plain_cleanup(output);
    // A summary without findings is the whole result; with neither, the text is only cleaned.
    return generic::finish_summary(generic::compressor_result(std::string(*summary)));
  }
  std::vector<std::string> storage;
  // Room for one more item is asked for when a summary will be appended.
  std::vector<generic::ClassedText> items = entries(files, storage, summary ? 1 : 0);
  if (summary) items.push_back({*summary, LineClass::essential});
  generic::ClassCap cap = generic::cap_lines_by_class(items);
  return generic::finish_summary(generic::compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

}  // namespace

bool EslintCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (generic::normalized_word(word) == "eslint") return true;
  }
  return false;
}

bool EslintCompressor::matches_output(std::string_view output) const {
  const std::string_view s = text::trim_whitespace(output);
  if (s.starts_with('[')) {
    const Json value = json_fields::parse_whole(s);
    if (value.is_array()) {
      for (const Json& e : value) {
        // One element with both keys is enough, and their types are not checked here. An empty
        // array does not match and falls through to the line scan.
        if (e.is_object() && e.contains("filePath") && e.contains("messages")) return true;
      }
    }
  }
  for (std::string_view line : text::split_lines(output)) {
    if (is_summary_line(text::trim_whitespace(line))) return true;
  }
  return false;
}

CompressResult EslintCompressor::compress(std::string_view, std::string_view output) const {
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  // The first character alone decides the route: text that starts with "[" but is no JSON array
  // gets the plain cleanup and is not retried as console output.
  if (s.starts_with('[')) return compress_json(output, s);
  return compress_console(output);
}

}  // namespace qor::compress::eslint
