#include "compress/compressors/mypy/compressor.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::mypy {

namespace {

constexpr std::size_t kMaxBytes = 32768;
constexpr std::size_t kMaxLines = 300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of ASCII digits at the front of `s`; false when there is none.
bool eat_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

bool eat(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

std::string_view skip_space(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

bool is_success_line(std::string_view t) {
  return eat(t, "Success: no issues found in ") && eat_digits(t) && eat(t, " source file") && (t.empty() || t == "s");
}

bool is_found_line(std::string_view t) {
  return eat(t, "Found ") && eat_digits(t) && eat(t, " ") && (eat(t, "error in ") || eat(t, "errors in ")) &&
         eat_digits(t) && eat(t, " ") && t.starts_with("file");
}

struct Position {
  std::string_view file;
  std::string_view severity;
};

// "FILE:LINE:[COLUMN:] SEVERITY: rest", white space allowed after each colon.
std::optional<Position> read_position(std::string_view t) {
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Position p{t.substr(0, colon), {}};
  std::string_view rest = skip_space(t.substr(colon + 1));
  if (!eat_digits(rest) || !eat(rest, ":")) return std::nullopt;
  rest = skip_space(rest);
  if (const std::size_t next = rest.find(':'); next != std::string_view::npos) {
    bool column = true;
    for (char c : rest.substr(0, next)) column = column && is_digit(c);
    if (column) rest = skip_space(rest.substr(next + 1));
  }
  const std::size_t end = rest.find(':');
  if (end == std::string_view::npos) return std::nullopt;
  p.severity = rest.substr(0, end);
  return p;
}

}  // namespace

bool MypyCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (output_text::normalized_word(word) == "mypy") return true;
  }
  return false;
}

bool MypyCompressor::matches_output(std::string_view output) const {
  bool closing = false;
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    closing = closing || is_success_line(t) || is_found_line(t);
  });
  return closing;
}

CompressResult MypyCompressor::compress(std::string_view, std::string_view output) const {
  if (output_text::trim(output).starts_with("Success: no issues found")) {
    return compressor_result("mypy: clean");
  }
  std::optional<std::string_view> summary;
  std::vector<std::string_view> stray;
  std::map<std::string_view, std::vector<std::string_view>> groups;
  // A note belongs to the error just before it, so only to that error's file; empty when there is
  // none (an error line's file may be empty too, hence the flag).
  std::string_view current_file;
  bool have_current = false;
  // --pretty wraps a long message onto unindented lines below it, before its indented source
  // frame: such lines are held after an error or note and kept with it once the frame follows.
  std::vector<std::string_view>* wrapping = nullptr;
  std::vector<std::string_view> held;
  auto take = [&](std::string_view t) {
    if ((t.starts_with("Found ") && t.find(" error") != std::string_view::npos) ||
        t.starts_with("Success: no issues found")) {
      summary = t;
      have_current = false;
      return;
    }
    if (const auto p = read_position(t)) {
      if (p->severity == "error") {
        groups[p->file].push_back(t);
        wrapping = &groups[p->file];
        current_file = p->file;
        have_current = true;
        return;
      }
      if (p->severity == "note") {
        if (have_current && current_file == p->file) {
          groups[p->file].push_back(t);
          wrapping = &groups[p->file];
        }
        return;
      }
    }
    if (!t.empty() && t.find("error:") != std::string_view::npos) stray.push_back(t);
    have_current = false;
  };
  text::for_each_line(output, [&](std::string_view line) {
    const std::string_view t = text::trim_trailing_whitespace(line);
    const std::size_t indent = text::leading_whitespace(t).size();
    if (wrapping && !t.empty() && indent <= 1 && !read_position(t)) {
      held.push_back(t);
      return;
    }
    if (wrapping && !held.empty() && indent >= 2) wrapping->insert(wrapping->end(), held.begin(), held.end());
    else {
      for (std::string_view h : held) take(h);
    }
    held.clear();
    wrapping = nullptr;
    take(t);
  });
  for (std::string_view h : held) take(h);

  // Without stray lines the listing starts with the first file's lines, taken over rather than
  // copied: most reports hold one file or a few.
  auto group = groups.begin();
  std::vector<std::string_view> out;
  if (stray.empty() && group != groups.end()) {
    out = std::move(group->second);
    ++group;
  } else {
    out = std::move(stray);
  }
  for (; group != groups.end(); ++group) {
    if (!out.empty()) out.emplace_back();
    out.insert(out.end(), group->second.begin(), group->second.end());
  }
  if (summary) {
    if (!out.empty()) out.emplace_back();
    out.push_back(*summary);
  }
  if (out.empty()) return compressor_result(std::string(text::trim_trailing_whitespace(output)));
  return compressor_result(output_text::cap_line_views(out, kMaxBytes, kMaxLines));
}

}  // namespace qor::compress::mypy
