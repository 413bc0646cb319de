#include "compress/normalize.h"

#include "support/text.h"

namespace qor::compress {
namespace {

std::string_view skip_space(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes of the character at s[i]: a whole UTF-8 sequence, or one byte where none is valid.
std::size_t char_length_at(std::string_view s, std::size_t i) {
  std::size_t n = text::utf8_sequence_length(s, i);
  return n == 0 ? 1 : n;
}

// The first word: everything up to the first white-space character.
std::string_view first_word(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i += char_length_at(s, i)) {
    if (text::whitespace_char_length(s.substr(i)) != 0) return s.substr(0, i);
  }
  return s;
}

// The length of the shell word at the start of `s`; none when the text ends inside a quote or
// right after an escaping backslash.
std::optional<std::size_t> shell_word_length(std::string_view s) {
  bool single = false, dbl = false, escape = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (escape) {
      escape = false;
    } else if (single) {
      if (c == '\'') single = false;
    } else if (dbl) {
      if (c == '\\') escape = true;
      else if (c == '"') dbl = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '\'') {
      single = true;
    } else if (c == '"') {
      dbl = true;
    } else if (c == '&' || c == ';' || c == '|' || text::whitespace_char_length(s.substr(i)) != 0) {
      return i;
    }
    i += char_length_at(s, i);
  }
  if (single || dbl || escape) return std::nullopt;
  return i;
}

bool is_assignment_word(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!is_ascii_letter(w[0]) && w[0] != '_') return false;
  for (std::size_t i = 1; i < eq; ++i) {
    if (!is_ascii_letter(w[i]) && !is_ascii_digit(w[i]) && w[i] != '_') return false;
  }
  return true;
}

// Where a "cd" step ends: just past the first ";" or "&&" outside quotes. Backslashes mean nothing
// here.
std::optional<std::size_t> end_of_cd_step(std::string_view s) {
  bool single = false, dbl = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'' && !dbl) single = !single;
    else if (c == '"' && !single) dbl = !dbl;
    else if (!single && !dbl) {
      if (c == ';') return i + 1;
      if (c == '&' && i + 1 < s.size() && s[i + 1] == '&') return i + 2;
    }
  }
  return std::nullopt;
}

// One digit or more, optionally ending in one unit letter: "30", "30s", "2h".
bool is_timeout_duration(std::string_view d) {
  if (!d.empty() && (d.back() == 's' || d.back() == 'm' || d.back() == 'h' || d.back() == 'd')) d.remove_suffix(1);
  if (d.empty()) return false;
  for (char c : d) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The command inside one wrapper or step at the front of `cur`, or none when the front is not
// one that can be peeled off.
std::optional<std::string_view> peel_wrapper(std::string_view cur) {
  const std::string_view word = first_word(cur);
  if (word == "cd") {
    auto end = end_of_cd_step(cur);
    if (!end) return std::nullopt;
    std::string_view rest = skip_space(cur.substr(*end));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  if (word == "nohup") {
    std::string_view rest = skip_space(cur.substr(5));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  if (word == "timeout") {
    std::string_view rest = skip_space(cur.substr(7));
    const std::string_view duration = first_word(rest);
    if (duration.size() == rest.size() || !is_timeout_duration(duration)) return std::nullopt;
    rest = skip_space(rest.substr(duration.size()));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> strip_leading_assignments(std::string_view text) {
  std::string_view rest = skip_space(text);
  bool stripped = false;
  while (!rest.empty()) {
    auto len = shell_word_length(rest);
    if (!len) return std::nullopt;
    if (!is_assignment_word(rest.substr(0, *len))) break;
    stripped = true;
    rest = skip_space(rest.substr(*len));
  }
  if (!stripped || rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> normalize_command(std::string_view command) {
  std::string_view start = skip_space(command);
  if (start.empty()) return std::nullopt;
  bool changed = false;
  if (start.front() == '(') {
    start = skip_space(start.substr(1));
    changed = true;
  }
  std::string cur(start);
  for (;;) {
    while (auto r = strip_leading_assignments(cur)) {
      cur = std::move(*r);
      changed = true;
    }
    if (cur.empty()) break;
    std::optional<std::string> next;
    if (first_word(cur) == "env") {
      next = strip_leading_assignments(std::string_view(cur).substr(3));
    } else if (auto inner = peel_wrapper(cur)) {
      next = std::string(*inner);
    }
    if (!next) break;
    cur = std::move(*next);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return cur;
}

}  // namespace qor::compress
