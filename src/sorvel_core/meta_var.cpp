/*
 * Recognises meta-variable words and rewrites the dollars of a pattern into a spelling the grammar
 * can parse. The two functions have to be used with the same spelling: what preprocess_pattern
 * writes is what parse_meta_var must be given as its character. That spelling may be several bytes
 * long, so prefixes are compared and cut as strings.
 */
#include "sorvel_core/meta_var.h"

namespace qor::sorvel_core {
namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool all_name_chars(std::string_view s) {
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<MetaVar> parse_meta_var(std::string_view word, std::string_view c) {
  if (c.empty()) return std::nullopt;
  const std::string three = std::string(c) + std::string(c) + std::string(c);
  if (word == three) return MetaVar{MetaVar::Kind::Ellipsis, {}, true};
  if (starts_with(word, three)) {
    std::string_view rest = word.substr(three.size());
    if (!all_name_chars(rest)) return std::nullopt;
    // The equality test above has taken the bare ellipsis, so rest is not empty here. Digits may
    // lead this name, unlike a single one: `$$$1` is accepted, `$1` is not.
    if (rest.front() == '_') return MetaVar{MetaVar::Kind::Ellipsis, {}, true};
    return MetaVar{MetaVar::Kind::NamedEllipsis, std::string(rest), true};
  }
  if (!starts_with(word, c)) return std::nullopt;
  std::string_view rest = word.substr(c.size());
  bool named_only = true;
  // The size test leaves a bare `$$` uncut, and its remaining `$` then fails the name check below.
  if (starts_with(rest, c) && rest.size() > c.size()) {
    rest.remove_prefix(c.size());
    named_only = false;
  }
  if (rest.empty() || !((rest.front() >= 'A' && rest.front() <= 'Z') || rest.front() == '_') || !all_name_chars(rest))
    return std::nullopt;
  if (rest.front() == '_') return MetaVar{MetaVar::Kind::Wildcard, {}, named_only};
  return MetaVar{MetaVar::Kind::Single, std::string(rest), named_only};
}

std::string preprocess_pattern(std::string_view text, std::string_view spelling) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t run = 0;
  auto flush = [&](bool spelled) {
    for (std::size_t i = 0; i < run; ++i) out += spelled ? spelling : std::string_view("$");
    run = 0;
  };
  for (char ch : text) {
    if (ch == '$') {
      ++run;
      continue;
    }
    // The character after the run decides for the whole run: `$$A` has both dollars respelled,
    // `$a` keeps its own, and `$$$)` is respelled because of its length.
    if (run > 0) flush((ch >= 'A' && ch <= 'Z') || ch == '_' || run == 3);
    out += ch;
  }
  if (run > 0) flush(run == 3);
  return out;
}

}  // namespace qor::sorvel_core
