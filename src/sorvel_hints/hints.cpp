/*
 * Picks a hint for a pattern by scanning its characters, without parsing it. pattern_hint runs the
 * regex checks first and turns to the language's header checks only when none of them fires, so a
 * pattern gets at most one hint. Alternation is the last regex check and works on a copy whose
 * quoted strings are blanked. For JS/TS, Rust and Go, keywords are peeled off the front and a lone
 * meta-variable must remain; for Python, the header must end in a colon.
 */
#include "sorvel_hints/hints.h"

#include <fmt/format.h>

#include <vector>

#include "support/text.h"

namespace qor::sorvel_hints {
namespace {

using sorvel_lang::AstLang;

// The blank after \x94 also ends the hex escape, which would otherwise take in any hex digit that
// follows.
constexpr std::string_view kEscapeHint =
    "Hint: \"\\w\", \"\\d\", \"\\s\", \"\\b\" are regex escapes. sorvel matches AST nodes, not text \xE2\x80\x94 use "
    "$VAR for any identifier, $$$ for multiple nodes, or switch to grep for text search.";
constexpr std::string_view kClassHint =
    "Hint: \"[a-z]\" / \"[0-9]\" character classes are regex, not AST. Use $VAR to match any identifier, or switch "
    "to grep for text search.";
constexpr std::string_view kWildcardHint =
    "Hint: \".*\" / \".+\" are regex wildcards. In sorvel use $$$ for multiple AST nodes and $VAR for a single node. "
    "For text patterns, switch to grep.";
constexpr std::string_view kAlternationHint =
    "Hint: \"|\" does NOT mean alternation in sorvel \xE2\x80\x94 patterns are AST-shaped, not text-shaped. sorvel "
    "parses `|` as bitwise-or / Rust match-arm / closure delimiter (depending on language), not as \"match any of "
    "these\". Options: (a) fire one sorvel_search per alternative, (b) wrap in an enclosing AST node that captures "
    "the whole match-arm or expression, or (c) use grep with a regex like \"foo|bar\".";
constexpr std::string_view kFunctionHint =
    "Hint: JS/TS function patterns need params and body. Try: \"function $NAME($$$) { $$$ }\" (or `export async "
    "function ...`).";
constexpr std::string_view kFnHint =
    "Hint: Rust fn patterns need params and body. Try: \"fn $NAME($$$) { $$$ }\" (or `pub fn ...` / `async fn ...`).";
constexpr std::string_view kFuncHint =
    "Hint: Go function patterns need params and body. Try: \"func $NAME($$$) { $$$ }\" (or `func ($R Recv) "
    "$NAME($$$) ...`).";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops `prefix` and the white space behind it, when `s` starts with it.
bool strip_word(std::string_view& s, std::string_view prefix) {
  // On a mismatch `s` stays as it was, so callers can ignore the result for an optional modifier.
  if (!starts_with(s, prefix)) return false;
  s = text::trim_whitespace(s.substr(prefix.size()));
  return true;
}

bool has_escape(std::string_view p) {
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty pattern.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\' && std::string_view("wdsbWDSB").find(p[i + 1]) != std::string_view::npos) return true;
  }
  return false;
}

bool has_class_range(std::string_view p) {
  for (std::size_t open = p.find('['); open != std::string_view::npos; open = p.find('[', open + 1)) {
    const std::size_t close = p.find(']', open + 1);
    // Without a closing bracket, the rest of the pattern is searched. "[^0-9]" gives "^0-9", where
    // i = 1 finds '0', '-', '9'; "[a - b]" has blanks around the dash and does not count.
    const std::string_view inside = p.substr(open + 1, close == std::string_view::npos ? p.npos : close - open - 1);
    for (std::size_t i = 0; i + 2 < inside.size(); ++i) {
      if (is_ascii_alnum(inside[i]) && inside[i + 1] == '-' && is_ascii_alnum(inside[i + 2])) return true;
    }
  }
  return false;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é." is three bytes but
// counts as 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool has_wildcard(std::string_view p) {
  // A "$" suggests the pattern already uses meta-variables, so it gets no wildcard hint.
  if (p.find('$') != std::string_view::npos || char_count(p) < 3) return false;
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    // The dot must follow a word character: "foo.*" fires at "o.*", while ").*" does not.
    if ((is_ascii_alnum(p[i]) || p[i] == '_') && p[i + 1] == '.' && (p[i + 2] == '*' || p[i + 2] == '+')) return true;
  }
  return false;
}

// The pattern with every quoted string's contents blanked (the quotes stay).
std::string blank_strings(std::string_view p) {
  std::string out(p);
  std::size_t i = 0;
  while (i < out.size()) {
    const char q = out[i];
    if (q != '"' && q != '\'') {
      ++i;
      continue;
    }
    ++i;
    while (i < out.size() && out[i] != q) {
      // A backslash is blanked together with the character behind it, so an escaped quote does not
      // end the string. The length never changes, and an unclosed string is blanked to the end of
      // the pattern.
      if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
      out[i++] = ' ';
    }
    ++i;  // the closing quote, when there is one
  }
  return out;
}

// Accepts one side of a "|" when it looks like a plain word or a piece of a regex group. An empty
// side fails, which rules out "a||b"; so does an inner blank or an operator, as in "a + b", and a
// "$". Closing brackets are dropped from the end first, so both halves of "(foo|bar)", "(foo" and
// "bar)", pass.
bool alternation_part_ok(std::string_view part) {
  part = text::trim_whitespace(part);
  if (part.empty()) return false;
  while (!part.empty() && (part.back() == ')' || part.back() == ']')) part.remove_suffix(1);
  for (char c : part) {
    if (!is_ascii_alnum(c) && std::string_view("\"'(-.:[_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool looks_like_alternation(std::string_view p) {
  // A leading bar is how a Rust closure such as "|x| x" begins, so it is not taken for
  // alternation. Calling front() is valid here because the find before it has shown that the
  // pattern is not empty.
  if (p.find('|') == std::string_view::npos || p.front() == '|') return false;
  // Kept in a named string because the parts below are views into it.
  const std::string blanked = blank_strings(p);
  if (blanked.find('|') == std::string::npos) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = blanked;
  for (;;) {
    const std::size_t bar = rest.find('|');
    // When no bar is left, substr takes the whole rest, so the last part is stored before the loop
    // ends. "a|b|" gives "a", "b" and an empty part, which is then refused.
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  bool one_without_var = false;
  for (auto part : parts) {
    if (part.find('$') == std::string_view::npos) one_without_var = true;
    if (!alternation_part_ok(part)) return false;
  }
  return one_without_var;
}

}  // namespace

bool is_bare_meta_variable(std::string_view t) {
  const std::string_view trimmed = text::trim_whitespace(t);
  // Only trailing white space is allowed: with a leading blank the text does not start with "$".
  if (trimmed.data() != t.data()) return false;
  t = trimmed;
  if (t.size() < 2 || t.front() != '$') return false;
  for (char c : t.substr(1)) {
    // A second "$" fails here, so "$$$" and "$$$ARGS" are not bare, nor are "$name" and "$F()";
    // "$A_1" is.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The order decides which hint wins when several fit: "\w+|\d+" is answered with the escape hint,
// not the alternation one.
std::optional<std::string> regex_syntax_hint(std::string_view pattern) {
  const std::string_view p = text::trim_whitespace(pattern);
  if (has_escape(p)) return std::string(kEscapeHint);
  if (has_class_range(p)) return std::string(kClassHint);
  if (has_wildcard(p)) return std::string(kWildcardHint);
  if (looks_like_alternation(p)) return std::string(kAlternationHint);
  return std::nullopt;
}

std::optional<std::string> language_pattern_hint(std::string_view pattern, AstLang lang) {
  std::string_view p = text::trim_whitespace(pattern);
  switch (lang.value()) {
    case AstLang::TypeScript:
    case AstLang::Tsx:
    case AstLang::JavaScript:
      // Modifiers are optional and are peeled in this order; only the keyword's result counts.
      // "export async function $F" shrinks to "$F" and gets the hint, while "function $F($$$) {}"
      // leaves more than a bare meta-variable and gets none.
      strip_word(p, "export ");
      strip_word(p, "async ");
      if (strip_word(p, "function ") && is_bare_meta_variable(p)) return std::string(kFunctionHint);
      return std::nullopt;
    case AstLang::Rust:
      strip_word(p, "pub ");
      strip_word(p, "async ");
      if (strip_word(p, "fn ") && is_bare_meta_variable(p)) return std::string(kFnHint);
      return std::nullopt;
    case AstLang::Go:
      if (strip_word(p, "func ") && is_bare_meta_variable(p)) return std::string(kFuncHint);
      return std::nullopt;
    case AstLang::Python: {
      // The emptiness test must come before back(). A pattern with code after its colon, such as
      // "def f(): pass", ends differently and gets no hint.
      if (p.empty() || p.back() != ':') return std::nullopt;
      const std::string_view header = p.substr(0, p.size() - 1);
      // The header is passed as an argument, so braces in it are not read as format fields.
      if (starts_with(p, "def ") || starts_with(p, "async def "))
        return fmt::format(
            "Hint: Python def patterns need a body. Try: \"{}\\n    $$$\" (or drop the trailing colon and add `: $$$`).",
            header);
      if (starts_with(p, "class "))
        return fmt::format("Hint: Python class patterns need a body. Try: \"{}\\n    $$$\".", header);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> pattern_hint(std::string_view pattern, AstLang lang) {
  if (auto hint = regex_syntax_hint(pattern)) return hint;
  return language_pattern_hint(pattern, lang);
}

}  // namespace qor::sorvel_hints
