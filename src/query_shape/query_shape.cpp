/*
 * Sorts a search query into one of six kinds and draws literal search terms from it. classify
 * trims the query, decodes it to code points for the tests that look at neighbouring characters,
 * and lets the first test that succeeds decide: URL, path, regex, then wording. That order
 * matters, since URLs and paths hold characters that the regex tests take for operators.
 * lexical_terms works separately, on a query and a kind that the caller passes in. The code here
 * keeps no state between calls.
 */
#include "query_shape/query_shape.h"

#include <algorithm>
#include <array>

#include "query_shape/patterns.h"
#include "query_shape/url_scheme.h"
#include "support/text.h"

namespace qor::query_shape {

namespace {

using Chars = std::u32string;

constexpr std::array<std::string_view, 3> kDotQuantifiers = {".+", ".*", ".?"};
// Two characters each, a backslash and a letter as typed in the query, not the control character
// itself.
constexpr std::array<std::string_view, 3> kControlEscapes = {"\\n", "\\t", "\\r"};
constexpr std::array<std::string_view, 8> kClassEscapes = {"\\b", "\\B", "\\w", "\\W", "\\d", "\\D", "\\s", "\\S"};
constexpr std::array<std::string_view, 3> kOtherEscapes = {"\\p{", "\\x", "\\u{"};
constexpr std::array<std::string_view, 4> kInlineFlags = {"(?i)", "(?m)", "(?s)", "(?x)"};

template <std::size_t N>
bool contains_any(std::string_view t, const std::array<std::string_view, N>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [&](std::string_view tok) { return t.find(tok) != t.npos; });
}

bool contains(std::string_view t, std::string_view tok) { return t.find(tok) != t.npos; }

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = text::utf8_sequence_length(s, i);
    // A byte that starts no valid sequence becomes U+FFFD and costs one step, so the loop always
    // ends. Positions in the result count code points and must not be used as offsets into the
    // query.
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The cast through unsigned char keeps bytes above 0x7F from widening as negative numbers. For
    // the bytes C3 A9, (0x03 << 6) | 0x29 gives 0xE9.
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t cp = 0;
    switch (len) {
      case 1: cp = b(0); break;
      case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
      case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Works on code points, so a no-break space (U+00A0) separates words just as a blank does.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_ascii_word(char32_t c) { return is_ascii_alnum(c) || c == '_'; }
bool is_one_of(char32_t c, std::u32string_view set) { return set.find(c) != set.npos; }

constexpr std::u32string_view kEscapableMeta = U"$()*+.?[]^{|}";

// A backslash arms the next character only; that character is consumed whatever it is, so a
// doubled backslash does not arm again. Calls f(escaped character) for each escaped character.
template <class F>
void for_each_escaped(const Chars& cs, F&& f) {
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (cs[i] != '\\' || i + 1 >= cs.size()) continue;
    f(cs[i + 1]);
    ++i;
  }
}

bool escaped_metacharacter(const Chars& cs) {
  bool found = false;
  for_each_escaped(cs, [&](char32_t c) { found = found || is_one_of(c, kEscapableMeta); });
  return found;
}

// Leaves out ".", "+", "?", "^" and "$", which alone do not rule out a URL or a path: "c?x=1"
// passes.
bool bare_metacharacter(std::string_view t) { return t.find_first_of("*[]()|{}") != t.npos; }

bool class_escape_at_boundary(const Chars& cs) {
  // A class escape counts only at the end of the text or before an operator or backslash: "\d+"
  // does, while the "\d" in "src\data" is followed by a letter and reads as a folder name.
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) {
    if (cs[i] != '\\' || !is_one_of(cs[i + 1], U"bBdDsSwW")) continue;
    if (i + 2 == cs.size() || is_one_of(cs[i + 2], U"$(*+/?[\\^{|")) return true;
  }
  return false;
}

bool escaped_metacharacter_before_words(const Chars& cs) {
  std::size_t i = 0;
  while (i < cs.size()) {
    if (cs[i] == '\\' && i + 1 < cs.size() && is_one_of(cs[i + 1], kEscapableMeta)) {
      // Counts the word characters in all of the remaining text, not just the adjacent ones:
      // "foo\.cpp" has three after the escape and passes, "\.a" has one and does not.
      auto words = std::count_if(cs.begin() + static_cast<std::ptrdiff_t>(i + 2), cs.end(), is_ascii_word);
      if (words >= 2) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

bool http_status(std::string_view t, std::size_t words) {
  // In a longer sentence a three-digit number is often just a number, so from four words on "http"
  // must appear too: "500 lines of code" is no status, "404" alone is.
  return matches(Pattern::HttpStatus, t) && (words < 4 || contains(text::ascii_lower(t), "http"));
}

bool path_pattern(std::string_view t) {
  for (Pattern p : {Pattern::DriveLetterPath, Pattern::BackslashRelative, Pattern::SlashAbsolute,
                    Pattern::SlashRelative, Pattern::UncPath, Pattern::FileName}) {
    if (matches(p, t)) return true;
  }
  return false;
}

bool looks_like_url(std::string_view t, const Chars& cs) {
  auto scheme = absolute_url_scheme(t);
  if (!scheme) return false;
  if (*scheme != "http" && *scheme != "https" && *scheme != "ftp" && *scheme != "ssh" && *scheme != "file") {
    return false;
  }
  // One regex marker is enough to reject the URL, and the text then goes on to the later tests.
  return !contains_any(t, kDotQuantifiers) && !contains_any(t, kControlEscapes) && !contains_any(t, kClassEscapes) &&
         !contains_any(t, kOtherEscapes) && !escaped_metacharacter(cs) && !bare_metacharacter(t);
}

bool looks_like_path(std::string_view t, const Chars& cs) {
  // Control escapes are not checked, and class escapes only at a boundary, because Windows paths
  // contain both by chance: "src\new\dir" holds "\n" and "\d" and is still a path.
  return path_pattern(t) && !contains_any(t, kDotQuantifiers) && !contains_any(t, kOtherEscapes) &&
         !class_escape_at_boundary(cs) && !escaped_metacharacter(cs) && !bare_metacharacter(t);
}

// A counted repetition right after a non-space character ("a{2}", not "x {2}" nor "{2}" first).
bool counted_repetition(std::string_view t) {
  bool found = false;
  for_each_match(Pattern::CountedRepetition, t, [&](Span m) {
    if (found || m.begin == 0) return;
    // Steps back over UTF-8 continuation bytes to the start of the preceding character, so that
    // decode gets it whole. With a two-byte character before "{2}", m.begin is 2 and prev goes
    // from 1 to 0.
    std::size_t prev = m.begin - 1;
    while (prev > 0 && (static_cast<unsigned char>(t[prev]) & 0xC0) == 0x80) --prev;
    Chars before = decode(t.substr(prev, m.begin - prev));
    found = !before.empty() && !is_space(before.back());
  });
  return found;
}

std::size_t ascii_word_run_after(const Chars& cs, std::size_t from) {
  std::size_t n = 0;
  while (from + n < cs.size() && is_ascii_word(cs[from + n])) ++n;
  return n;
}
std::size_t ascii_word_run_before(const Chars& cs, std::size_t end) {
  std::size_t n = 0;
  while (n < end && is_ascii_word(cs[end - n - 1])) ++n;
  return n;
}

bool anchors(std::string_view t, const Chars& cs) {
  if (t.size() <= 1) return false;
  // An anchor needs at least three word characters beside it: "^foo" and "foo$" count, "^ab" does
  // not. The size check above also keeps front() and back() off an empty string.
  if (cs.front() == '^' && ascii_word_run_after(cs, 1) > 2) return true;
  return cs.back() == '$' && ascii_word_run_before(cs, cs.size() - 1) > 2;
}

bool class_is_regex(const Chars& content) {
  if (!content.empty() && content.front() == '^') return true;
  std::string utf8;
  for (char32_t c : content) text::append_utf8(utf8, c);
  if (matches(Pattern::ClassRange, utf8)) return true;
  for (std::string_view esc : {"\\w", "\\d", "\\s", "\\W", "\\D", "\\S"}) {
    if (contains(utf8, esc)) return true;
  }
  // What remains needs two or more characters, none of them a letter, digit, underscore, quote or
  // semicolon: "[.,]" counts, the index in "arr[0]" does not.
  return content.size() >= 2 && std::none_of(content.begin(), content.end(), [](char32_t c) {
           return is_ascii_alnum(c) || c == '_' || c == '"' || c == '\'' || c == ';';
         });
}

bool character_classes(const Chars& cs) {
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // An escaped bracket neither opens nor closes a class. A "[" inside an open class is plain
    // content, and a class that is never closed is not judged.
    if (cs[i] == '\\') {
      ++i;
      continue;
    }
    if (cs[i] == '[' && !open) {
      open = true;
      start = i + 1;
    } else if (cs[i] == ']' && open) {
      open = false;
      if (class_is_regex(cs.substr(start, i - start))) return true;
    }
  }
  return false;
}

std::size_t word_count(const Chars& cs, std::size_t begin, std::size_t end) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = begin; i < end; ++i) {
    bool space = is_space(cs[i]);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool is_name_end(char32_t c) { return is_ascii_alnum(c) || is_one_of(c, U"$)]_"); }

// The "?" at i is part of code, not a quantifier: a question of several words, optional chaining,
// a call or an indexed expression followed by "?", or an optional member with its type.
bool question_mark_is_code(const Chars& cs, std::size_t i) {
  const std::size_t n = cs.size();
  const char32_t prev = i > 0 ? cs[i - 1] : 0;
  const char32_t next = i + 1 < n ? cs[i + 1] : 0;
  bool rest_blank = true;
  for (std::size_t k = i + 1; k < n; ++k) rest_blank = rest_blank && is_space(cs[k]);
  // A closing "?" after several words ends a question, as in "is it open?". After a single word,
  // as in "colou?", it can still be a quantifier.
  if (rest_blank && word_count(cs, 0, i) > 1) return true;
  // Optional chaining, as in "user?.name".
  if (i > 0 && next == '.' && is_name_end(prev)) return true;
  // An empty call, as in "load()?"; the three characters before the "?" are needed, hence the
  // bound on i.
  if (i >= 3 && is_name_end(cs[i - 3]) && cs[i - 2] == '(' && cs[i - 1] == ')') return true;
  if (prev == ']') {
    std::size_t depth = 0;
    // Walks back to the "[" that pairs with the last "]", counting nested pairs: in "items[a[0]]?"
    // the depth goes 1, 2, 1, 0 and stops after "items". With no name before the bracket, as in
    // "[ab]?", the "?" stays a quantifier candidate. The index is unsigned, so the loop leaves at
    // 0 before it could wrap.
    for (std::size_t j = i - 1;; --j) {
      if (cs[j] == ']') ++depth;
      if (cs[j] == '[' && --depth == 0) {
        if (j != 0 && is_name_end(cs[j - 1])) return true;
        break;
      }
      if (j == 0) break;
    }
  }
  // An optional member such as "name?: string"; the text may also end right after the colon.
  if (i > 0 && (is_ascii_alnum(prev) || prev == '_' || prev == '$') && next == ':') {
    if (i + 2 >= n) return true;
    char32_t after = cs[i + 2];
    if (is_space(after) || is_ascii_letter(after) || is_one_of(after, U"\"'([_{")) return true;
  }
  return false;
}

bool quantifier(const Chars& cs) {
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (!is_one_of(c, U"*+?")) continue;
    std::size_t slashes = 0;
    while (slashes < i && cs[i - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 1) continue;
    // In a run of these characters only the last one is examined further.
    if (i + 1 < cs.size() && is_one_of(cs[i + 1], U"*+?")) continue;
    if (c == '?' && question_mark_is_code(cs, i)) continue;
    // A quantifier needs something directly before it to repeat: "ab+c" counts, while "a + b" and
    // the leading star of "*.cpp" do not.
    if (i > 0 && (is_ascii_alnum(cs[i - 1]) || is_one_of(cs[i - 1], U")]_"))) return true;
  }
  return false;
}

bool alternation(const Chars& cs) {
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // Three word characters are required on both sides, so "foo|bar" counts but "a|b" and the "||"
    // operator do not.
    if (cs[i] == '|' && ascii_word_run_before(cs, i) >= 3 && ascii_word_run_after(cs, i + 1) >= 3) return true;
  }
  return false;
}

bool escaped_parentheses(const Chars& cs) {
  int count = 0;
  for_each_escaped(cs, [&](char32_t c) { count += (c == '(' || c == ')') ? 1 : 0; });
  // Catches short patterns that the test for escapes before words lets through: "\(x\)" has only
  // one word character after its first escape, yet two escaped parentheses.
  return count >= 2;
}

bool regex_indicators(std::string_view t, const Chars& cs) {
  // The tests are joined by "or" and change nothing, so their order affects cost, not the answer.
  // A pattern with an unsupported feature is still classified as a regex.
  if (unsupported_regex_feature(t)) return true;
  if (contains(t, "(?:")) return true;
  if (matches(Pattern::NamedGroup, t)) return true;
  if (contains_any(t, kInlineFlags)) return true;
  if (contains_any(t, kClassEscapes) || contains_any(t, kOtherEscapes) || contains_any(t, kControlEscapes)) {
    return true;
  }
  if (counted_repetition(t)) return true;
  if (anchors(t, cs)) return true;
  if (escaped_metacharacter_before_words(cs)) return true;
  if (character_classes(cs)) return true;
  // The two-character texts ".*", ".+" and ".?" do not count by themselves; something must stand
  // beside them.
  if (t.size() > 2 && contains_any(t, kDotQuantifiers)) return true;
  if (quantifier(cs)) return true;
  if (alternation(cs)) return true;
  return escaped_parentheses(cs);
}

// Entries must be lower case, because word_analysis lowers the first word before it searches here.
constexpr std::array<std::string_view, 8> kQuestionWords = {"what", "when", "does", "where",
                                                            "which", "how", "why", "who"};

bool lower_ascii_letters_only(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The flag is true for the kinds from which lexical_terms draws terms, and false for the two for
// which it returns none.
QueryShape shape(Kind kind) { return QueryShape{kind != Kind::Regex && kind != Kind::NaturalLanguage, kind}; }

Kind word_analysis(std::string_view t) {
  const std::vector<std::string_view> words = text::split_whitespace(t);
  // Finds paths that the whole-text patterns miss: "@app/core/index.ts" starts with a character
  // they do not allow, but its tail from the first slash matches.
  if (matches(Pattern::PathTail, t)) return Kind::Path;
  // Needs at least one word; classify has already returned for a blank query.
  const std::string first = text::ascii_lower(words.front());
  // Prose means three or more words, a question word first, or two lower-case words of at least
  // three letters each. "parse tree" is prose; "open db" is not, as "db" is too short.
  const bool prose =
      words.size() >= 3 ||
      std::find(kQuestionWords.begin(), kQuestionWords.end(), first) != kQuestionWords.end() ||
      (words.size() == 2 && words[0].size() >= 3 && words[1].size() >= 3 && lower_ascii_letters_only(words[0]) &&
       lower_ascii_letters_only(words[1]));
  if (matches(Pattern::HexLiteral, t) || matches(Pattern::ErrConstant, t) || matches(Pattern::ECode, t) ||
      matches(Pattern::TsCode, t) || http_status(t, words.size())) {
    // Error codes are tested before identifier shapes, since "ERR_FOO" alone should be an error
    // code; with prose around it, as in "why ERR_FOO", the query is mixed.
    return prose ? Kind::Mixed : Kind::ErrorCode;
  }
  for (Pattern p : {Pattern::CamelHump, Pattern::SnakeJoint, Pattern::PascalStart, Pattern::AcronymWord,
                    Pattern::DottedMember}) {
    // "parseTree" alone is an identifier, "where is parseTree used" is mixed.
    if (matches(p, t)) return prose ? Kind::Mixed : Kind::Identifier;
  }
  return prose ? Kind::NaturalLanguage : Kind::Identifier;
}

// Keeps each term once, in first-seen order.
class TermList {
 public:
  void add(std::string_view term) {
    if (term.empty()) return;
    // Compares exact text, case included, against each kept term; the stored string is a copy, so
    // it outlives the query.
    if (std::find(terms_.begin(), terms_.end(), term) == terms_.end()) terms_.emplace_back(term);
  }
  // Moves the list out, so it must be the last call on the object.
  std::vector<std::string> take() { return std::move(terms_); }
  bool empty() const { return terms_.empty(); }

 private:
  std::vector<std::string> terms_;
};

bool code_shaped(std::string_view term) {
  // The term is matched as a text of its own, so "^" in a pattern means the start of the term, not
  // of the query.
  for (Pattern p : {Pattern::CamelHump, Pattern::SnakeJoint, Pattern::PascalStart, Pattern::AcronymWord,
                    Pattern::DottedMember, Pattern::ErrConstant, Pattern::ECode, Pattern::TsCode}) {
    if (matches(p, term)) return true;
  }
  return false;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Identifier: return "Identifier";
    case Kind::Mixed: return "Mixed";
    case Kind::ErrorCode: return "ErrorCode";
    case Kind::Path: return "Path";
    case Kind::Regex: return "Regex";
    case Kind::NaturalLanguage: return "NaturalLanguage";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new kind lacks a case.
  return "NaturalLanguage";
}

QueryShape QueryShape::classify(std::string_view query) {
  const std::string_view t = text::trim_whitespace(query);
  if (t.empty()) return shape(Kind::NaturalLanguage);
  const Chars cs = decode(t);
  if (looks_like_url(t, cs)) return shape(Kind::Path);
  // Must run before the regex test, which would take the "\n" in "src\new\dir" for an escape.
  if (looks_like_path(t, cs)) return shape(Kind::Path);
  if (regex_indicators(t, cs)) return shape(Kind::Regex);
  return shape(word_analysis(t));
}

std::vector<std::string> lexical_terms(std::string_view query, Kind kind) {
  TermList terms;
  auto add_matches = [&](Pattern p, bool code_only) {
    for_each_match(p, query, [&](Span m) {
      std::string_view term = query.substr(m.begin, m.end - m.begin);
      // For a mixed query only terms that look like code are kept: "where is parseTree used"
      // yields just "parseTree".
      if (!code_only || code_shaped(term)) terms.add(term);
    });
  };
  switch (kind) {
    case Kind::Identifier:
      add_matches(Pattern::IdentifierTerm, false);
      break;
    case Kind::Mixed:
      add_matches(Pattern::IdentifierTerm, true);
      break;
    case Kind::ErrorCode:
      // Terms come out grouped by pattern, not in text order: "E1234 0x1F" gives "0x1F" first.
      for (Pattern p : {Pattern::HexLiteral, Pattern::ErrConstant, Pattern::ECode, Pattern::TsCode,
                        Pattern::HttpStatus}) {
        add_matches(p, false);
      }
      // Falls back to the whole trimmed query when the caller passes this kind for text that none
      // of the five patterns matches.
      if (terms.empty()) terms.add(text::trim_whitespace(query));
      break;
    case Kind::Path: {
      std::size_t start = 0;
      // Runs one step past the last character so that the final segment is closed like the others.
      for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i < query.size() && query[i] != '/' && query[i] != '\\') continue;
        std::string_view segment = query.substr(start, i - start);
        start = i + 1;
        if (segment.empty()) continue;
        // Adds the name without its last extension as well: "src/tree.cpp" gives "src", "tree" and
        // "tree.cpp". For ".env" the part before the dot is empty, and add drops it.
        if (std::size_t dot = segment.rfind('.'); dot != segment.npos) terms.add(segment.substr(0, dot));
        terms.add(segment);
      }
      break;
    }
    case Kind::Regex:
    case Kind::NaturalLanguage:
      break;
  }
  return terms.take();
}

std::optional<std::string> unsupported_regex_feature(std::string_view p) {
  for (std::string_view look : {"(?=", "(?!", "(?<=", "(?<!"}) {
    if (contains(p, look)) return "lookaround";
  }
  if (contains(p, "(?P=")) return "backreference";
  // Reads escapes in pairs, so "\1" is a backreference while in "\\1" the first backslash consumes
  // the second and the digit is plain text.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] >= '1' && p[i + 1] <= '9') return "backreference";
    ++i;  // the escaped character, a backslash included, is consumed
  }
  for (std::string_view poss : {"*+", "++", "?+"}) {
    if (contains(p, poss)) return "possessive quantifier";
  }
  if (contains(p, "(?>")) return "atomic group";
  return std::nullopt;
}

}  // namespace qor::query_shape
