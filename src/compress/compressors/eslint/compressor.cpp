#include "compress/compressors/eslint/compressor.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/json_fields.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::eslint {

namespace {

using json_fields::Json;

// The texts point into the output or into the parsed report, both of which outlive the finding.
struct Finding {
  std::string_view severity;  // "error", "warning" or "info"
  // A console finding keeps the words after its severity as they stand; message and rule are
  // split from them only for the entries that are shown.
  std::string_view message;
  std::optional<std::string_view> rule;
  bool unsplit = false;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

LineClass class_of(std::string_view severity);

constexpr std::size_t kClasses = static_cast<std::size_t>(LineClass::essential) + 1;

// A file's findings: how many of each class, and in input order the ones that can still be shown,
// the first of each class up to its limit (a later one falls past the limit wherever the file
// stands, so a report of thousands of findings keeps a few dozen).
struct FileFindings {
  std::vector<Finding> shown;
  std::uint64_t count[kClasses] = {};
  void add(const Finding& f) {
    const LineClass c = class_of(f.severity);
    if (++count[static_cast<std::size_t>(c)] <= class_limit(c).value_or(UINT64_MAX)) shown.push_back(f);
  }
  bool empty() const {
    for (std::uint64_t n : count) {
      if (n) return false;
    }
    return true;
  }
};

// Files in byte order. The keys point into the output or into the parsed report, both of which
// outlive the map.
using FindingsByFile = std::map<std::string_view, FileFindings>;

constexpr std::string_view kCross = "\u2716";
constexpr std::string_view kCheck = "\u2714";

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

// The rule of a stylish finding: its last column, set apart from the message by two blanks or
// more ("Expected '===' and instead saw '=='  eqeqeq"); none when the last word stands one blank
// after the message.
std::optional<std::string_view> rule_column(std::string_view words) {
  const std::string_view t = output_text::trim(words);
  const std::size_t blank = t.find_last_of(" \t");
  if (blank == std::string_view::npos || blank == 0 || (t[blank - 1] != ' ' && t[blank - 1] != '\t')) {
    return std::nullopt;
  }
  return t.substr(blank + 1);
}

// The message and rule from the words after the severity, joined by single spaces: the last word is
// the rule when it stands in a column of its own, or when it holds "/" or "-" or begins with "@"
// ("no-undef", "plugin/rule", "@scope/rule"); a plain last word after one blank stays in the message.
std::pair<std::string, std::optional<std::string>> split_message(std::string_view words) {
  const std::optional<std::string_view> column = rule_column(words);
  std::string m;
  for (std::string_view w = output_text::next_word(words); !w.empty(); w = output_text::next_word(words)) {
    if (!m.empty()) m.push_back(' ');
    m.append(w);
  }
  const std::size_t space = m.rfind(' ');
  if (space != std::string::npos) {
    const std::string_view last = std::string_view(m).substr(space + 1);
    if (column || last.find_first_of("/-") != std::string_view::npos || last.starts_with('@')) {
      std::string rule(last);
      m.resize(space);
      return {std::move(m), std::move(rule)};
    }
  }
  return {std::move(m), std::nullopt};
}

std::string entry(std::string_view file, const Finding& f) {
  if (f.unsplit) {
    const auto [message, rule] = split_message(f.message);
    return fmt::format("{}\n  {}:{} {} {} {}", file, f.line, f.column, f.severity, rule.value_or("unknown"), message);
  }
  return fmt::format("{}\n  {}:{} {} {} {}", file, f.line, f.column, f.severity, f.rule.value_or("unknown"),
                     f.message);
}

// The entries the class cap keeps, files in map order, each an item of its severity's class; the
// texts live in `storage`, reserved so that the items' views stay put. The findings past their
// class's limit are only counted, into `dropped`, as the class cap would count them.
std::vector<ClassedText> entries(const FindingsByFile& files, std::vector<std::string>& storage,
                                          std::map<LineClass, std::uint64_t>& dropped) {
  std::size_t count = 0;
  std::uint64_t total[kClasses] = {};
  for (const auto& [file, findings] : files) {
    count += findings.shown.size();
    for (std::size_t c = 0; c < kClasses; ++c) total[c] += findings.count[c];
  }
  storage.reserve(count);
  std::vector<ClassedText> items;
  items.reserve(count + 2);
  std::uint64_t seen[kClasses] = {};
  for (const auto& [file, findings] : files) {
    for (const Finding& f : findings.shown) {
      const LineClass c = class_of(f.severity);
      if (++seen[static_cast<std::size_t>(c)] > class_limit(c).value_or(UINT64_MAX)) continue;
      storage.push_back(entry(file, f));
      items.push_back({storage.back(), c});
    }
  }
  for (std::size_t c = 0; c < kClasses; ++c) {
    const auto line_class = static_cast<LineClass>(c);
    const std::uint64_t limit = class_limit(line_class).value_or(UINT64_MAX);
    if (total[c] > limit) dropped[line_class] = total[c] - limit;
  }
  return items;
}

Finding json_finding(const Json& m) {
  Finding f{"info", {}, std::nullopt, false, 0, 0};
  if (!m.is_object()) return f;
  const auto severity = json_fields::as_unsigned(json_fields::find(m, "severity"));
  if (severity == 2u) f.severity = "error";
  else if (severity == 1u) f.severity = "warning";
  f.line = json_fields::as_unsigned(json_fields::find(m, "line")).value_or(0);
  f.column = json_fields::as_unsigned(json_fields::find(m, "column")).value_or(0);
  f.message = json_fields::string_at(m, "message").value_or("");
  f.rule = json_fields::string_at(m, "ruleId");
  return f;
}

CompressResult compress_json(std::string_view output, std::string_view report) {
  const Json value = json_fields::parse_whole(report);
  if (!value.is_array()) return plain_cleanup(output);
  std::uint64_t errors = 0, warnings = 0;
  FindingsByFile files;
  for (const Json& file : value) {
    std::string_view path = "<unknown>";
    FileFindings findings;
    if (file.is_object()) {
      path = json_fields::string_at(file, "filePath").value_or(path);
      if (const Json* messages = json_fields::find(file, "messages"); messages && messages->is_array()) {
        for (const Json& m : *messages) {
          const Finding f = json_finding(m);
          findings.add(f);
          errors += f.severity == "error";
          warnings += f.severity == "warning";
        }
      }
    }
    // A second element for the same file replaces the first in the listing; its counts stay.
    if (!findings.empty()) files[path] = std::move(findings);
  }
  if (errors + warnings == 0) return compressor_result("eslint: no issues");
  std::vector<std::string> storage;
  const std::string count_line =
      fmt::format("eslint: {} issues ({} errors, {} warnings)", errors + warnings, errors, warnings);
  std::map<LineClass, std::uint64_t> dropped;
  std::vector<ClassedText> items;
  items.reserve(1);
  items.push_back({count_line, LineClass::essential});
  std::vector<ClassedText> rest = entries(files, storage, dropped);
  items.insert(items.end(), rest.begin(), rest.end());
  ClassCap cap = cap_lines_by_class(items);
  cap.dropped = std::move(dropped);
  return finish_summary(compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

// The line and column of a finding: both unsigned decimals once trimmed.
bool read_position(std::string_view line, std::string_view column, Finding& f) {
  const auto l = output_text::parse_unsigned_decimal(output_text::trim(line));
  const auto c = output_text::parse_unsigned_decimal(output_text::trim(column));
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
  if (!read_position(t.substr(c1 + 1, c2 - c1 - 1), t.substr(c2 + 1, c3 - c2 - 1), f)) return std::nullopt;
  std::string_view rest = t.substr(c3 + 1);
  const std::string_view severity = output_text::next_word(rest);
  if (!is_severity(severity)) return std::nullopt;
  f.severity = severity;
  f.message = rest;
  f.unsplit = true;
  return output_text::trim(t.substr(0, c1));
}

// "line:col severity message rule" under a file line.
bool indented_finding(std::string_view t, Finding& f) {
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '+')) return false;
  std::string_view rest = t;
  const std::string_view position = output_text::next_word(rest);
  const std::string_view severity = output_text::next_word(rest);
  if (!is_severity(severity)) return false;
  const std::size_t colon = position.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == position.size()) return false;
  if (!read_position(position.substr(0, colon), position.substr(colon + 1), f)) return false;
  f.severity = severity;
  f.message = rest;
  f.unsplit = true;
  return true;
}

CompressResult compress_console(std::string_view output) {
  std::optional<std::string_view> current_file;
  // The current file's list, found once per file line rather than once per finding.
  FileFindings* current_list = nullptr;
  std::optional<std::string_view> summary;
  FindingsByFile files;
  bool any = false;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    if (t.empty()) return;
    if (is_summary_line(t)) {
      summary = t;
      return;
    }
    Finding f;
    if (const auto file = one_line_finding(t, f)) {
      files[*file].add(f);
      any = true;
    } else if (current_file && indented_finding(t, f)) {
      if (!current_list) current_list = &files[*current_file];
      current_list->add(f);
      any = true;
    } else if (text::whitespace_char_length(line) == 0 && t.find(": ") == std::string_view::npos &&
               line.find_first_of("/\\.") != std::string_view::npos) {
      current_file = t;
      current_list = nullptr;
    }
  });
  if (!any) {
    if (!summary) return plain_cleanup(output);
    return finish_summary(compressor_result(std::string(*summary)));
  }
  std::vector<std::string> storage;
  std::map<LineClass, std::uint64_t> dropped;
  std::vector<ClassedText> items = entries(files, storage, dropped);
  if (summary) items.push_back({*summary, LineClass::essential});
  ClassCap cap = cap_lines_by_class(items);
  cap.dropped = std::move(dropped);
  return finish_summary(compressor_result(std::move(cap.text), std::move(cap.dropped)));
}

}  // namespace

bool EslintCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "eslint") return true;
  }
  return false;
}

bool EslintCompressor::matches_output(std::string_view output) const {
  const std::string_view s = output_text::trim(output);
  if (s.starts_with('[')) {
    const Json value = json_fields::parse_whole(s);
    if (value.is_array()) {
      for (const Json& e : value) {
        if (e.is_object() && e.contains("filePath") && e.contains("messages")) return true;
      }
    }
  }
  bool summary = false;
  text::for_each_line(output, [&](std::string_view line) { summary = summary || is_summary_line(output_text::trim(line)); });
  return summary;
}

CompressResult EslintCompressor::compress(std::string_view, std::string_view output) const {
  const std::string_view s = output.substr(text::leading_whitespace(output).size());
  if (s.starts_with('[')) return compress_json(output, s);
  return compress_console(output);
}

}  // namespace qor::compress::eslint
