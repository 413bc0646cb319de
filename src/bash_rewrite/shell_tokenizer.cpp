#include "bash_rewrite/shell_tokenizer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace qor::bash_rewrite::shell_tokenizer {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What an unquoted byte does to the word being read.
enum Kind : std::uint8_t {
  kPlain,       // joins the word
  kStop,        // ends the word: blank, line feed, '>' or '<' (the caller decides what follows)
  kRefuse,      // bash gives it a meaning of its own
  kSingle,      // opens single quotes
  kDouble,      // opens double quotes
  kBackslash,   // escapes the next character
  kDollar,      // literal unless it starts an expansion
  kHash,        // a comment when it starts a word
  kTilde,       // expanded at a word's start and after "=" or ":"
  kWideLead,    // first byte of a character that may be non-ASCII white space
};

constexpr std::array<Kind, 256> make_kinds() {
  std::array<Kind, 256> k{};
  for (auto& v : k) v = kPlain;
  for (unsigned char c : {' ', '\t', '\n', '>', '<'}) k[c] = kStop;
  // The ASCII white space bash takes as word characters.
  for (unsigned char c : {'\r', '\v', '\f'}) k[c] = kRefuse;
  for (unsigned char c : {'&', ';', '|', '(', ')', '`', '*', '?', '[', '{'}) k[c] = kRefuse;
  k['\''] = kSingle;
  k['"'] = kDouble;
  k['\\'] = kBackslash;
  k['$'] = kDollar;
  k['#'] = kHash;
  k['~'] = kTilde;
  // The lead bytes of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
  // U+3000; every other non-ASCII byte is part of a word character.
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) k[c] = kWideLead;
  return k;
}
constexpr std::array<Kind, 256> kKinds = make_kinds();

Kind kind_of(char c) { return kKinds[static_cast<unsigned char>(c)]; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_wide_space_at(std::string_view text, std::size_t pos) {
  return !text::leading_whitespace(text.substr(pos, 3)).empty();
}

// Whether "$" before `next` starts an expansion: a parameter ($name, $1, $?, ${...}), a command
// substitution or arithmetic ($( ), $[ ]), or a quoted string ($'...', $"...").
bool dollar_expands(char next) {
  if (is_ascii_letter(next) || is_digit(next)) return true;
  switch (next) {
    case '_': case '(': case '{': case '[': case '\'': case '"':
    case '?': case '!': case '#': case '$': case '*': case '@': case '-':
      return true;
    default:
      return false;
  }
}

// Characters that stay literal inside double quotes: all but the quote, backslash, "$" and
// backquote.
bool double_quoted_plain(char c) { return c != '"' && c != '\\' && c != '$' && c != '`'; }

// Reads the double-quoted text after the opening quote at `pos` into `word`; `pos` ends after the
// closing quote. False when refused or unterminated.
bool scan_double_quoted(std::string_view text, std::size_t& pos, std::string& word) {
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t run = pos;
    while (run < n && double_quoted_plain(text[run])) ++run;
    word.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == n) return false;
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '`') return false;
    if (c == '$') {
      if (pos + 1 < n && dollar_expands(text[pos + 1])) return false;
      word.push_back('$');
      ++pos;
      continue;
    }
    // A backslash quotes only the characters that are special here; before any other it stays.
    if (pos + 1 == n) return false;
    const char next = text[pos + 1];
    if (next == '\n') return false;
    if (next == '$' || next == '`' || next == '"' || next == '\\') {
      word.push_back(next);
      pos += 2;
    } else {
      word.push_back('\\');
      ++pos;
    }
  }
  return false;
}

// Reads one word from `pos` into `word` (appending), with `pos` on its first character; it ends at
// a stop byte or the end, where `pos` is left. `quoted` tells whether the word held a quote. False
// when a character refuses.
bool scan_word(std::string_view text, std::size_t& pos, std::string& word, bool& quoted) {
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t run = pos;
    while (run < n && kind_of(text[run]) == kPlain) ++run;
    word.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == n) return true;
    const char c = text[pos];
    switch (kind_of(c)) {
      case kPlain:
        break;
      case kStop:
        return true;
      case kRefuse:
        return false;
      case kSingle: {
        const std::size_t close = text.find('\'', pos + 1);
        if (close == std::string_view::npos) return false;
        word.append(text.data() + pos + 1, close - pos - 1);
        pos = close + 1;
        quoted = true;
        break;
      }
      case kDouble:
        ++pos;
        if (!scan_double_quoted(text, pos, word)) return false;
        quoted = true;
        break;
      case kBackslash:
        // Before a line feed bash removes both. One that ends the text it keeps, or drops when a
        // quote earlier on spans a line feed.
        if (pos + 1 == n || text[pos + 1] == '\n') return false;
        word.push_back(text[pos + 1]);
        pos += 2;
        break;
      case kDollar:
        if (pos + 1 < n && dollar_expands(text[pos + 1])) return false;
        word.push_back('$');
        ++pos;
        break;
      case kHash:
        if (word.empty()) return false;
        word.push_back('#');
        ++pos;
        break;
      case kTilde:
        if (word.empty() || word.back() == '=' || word.back() == ':') return false;
        word.push_back('~');
        ++pos;
        break;
      case kWideLead:
        if (is_wide_space_at(text, pos)) return false;
        word.push_back(c);
        ++pos;
        break;
    }
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// A heredoc delimiter bash takes as it is written: no quoting, nothing expanded, no operator.
bool plain_delimiter(std::string_view delimiter) {
  for (std::size_t i = 0; i < delimiter.size(); ++i) {
    const Kind k = kind_of(delimiter[i]);
    if (k == kWideLead ? is_wide_space_at(delimiter, i) : k != kPlain) return false;
  }
  return true;
}

// The heredoc whose operator "<<" ends just before `pos`: its body, or nothing when refused.
std::optional<std::string> read_heredoc(std::string_view text, std::size_t pos) {
  // "<<-" is another operator: it strips leading tabs from every line.
  if (pos < text.size() && text[pos] == '-') return std::nullopt;
  pos = skip_blanks(text, pos);
  const std::size_t start = pos;
  while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\n') ++pos;
  const std::string_view delimiter = text.substr(start, pos - start);
  if (delimiter.empty() || !plain_delimiter(delimiter)) return std::nullopt;
  // bash reads the rest of the delimiter's line as more of the command.
  pos = skip_blanks(text, pos);
  if (pos == text.size() || text[pos] != '\n') return std::nullopt;
  const std::string_view rest = text.substr(pos + 1);

  // The body ends at the first line that is the delimiter alone or, past the first line, that
  // starts with it. bash ends it only at the delimiter alone and reads "EOF " or "EOFX" as more
  // body, so such a line refuses.
  std::size_t body_end = 0;
  std::size_t after = delimiter.size();
  if (!rest.starts_with(delimiter) || (after < rest.size() && rest[after] != '\n')) {
    std::size_t at = 0;
    while (true) {
      at = rest.find(delimiter, at + 1);
      if (at == std::string_view::npos) return std::nullopt;
      if (rest[at - 1] == '\n') break;
    }
    body_end = at;
    after = at + delimiter.size();
  }
  if (after < rest.size() && rest[after] != '\n') return std::nullopt;
  if (has_non_whitespace(rest.substr(after))) return std::nullopt;
  const std::string_view body = rest.substr(0, body_end);
  // With an unquoted delimiter bash expands parameters, command substitutions and backslashes in
  // the body.
  if (body.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
  return std::string(body);
}

}  // namespace

void push_word(std::string& word, std::vector<std::string>& args) {
  if (word.empty()) return;
  args.push_back(std::move(word));
  word.clear();
}

bool has_non_whitespace(std::string_view rest) {
  for (char c : rest) {
    if (!is_blank(c) && c != '\n') return true;
  }
  return false;
}

std::optional<std::string> read_word(std::string_view text, std::size_t& pos) {
  pos = skip_blanks(text, pos);
  std::string word;
  bool quoted = false;
  if (!scan_word(text, pos, word, quoted) || word.empty()) return std::nullopt;
  return word;
}

std::optional<TokenizedCommand> tokenize(std::string_view command) {
  if (std::memchr(command.data(), '\0', command.size()) != nullptr) return std::nullopt;
  TokenizedCommand out;
  const std::size_t n = command.size();
  std::size_t pos = 0;
  std::string word;
  while (true) {
    pos = skip_blanks(command, pos);
    if (pos == n) break;
    const char c = command[pos];
    if (c == '\n') {
      // Empty lines before the command run nothing, nor do those after it; a line with more is a
      // second command.
      if (out.args.empty()) {
        ++pos;
        continue;
      }
      if (has_non_whitespace(command.substr(pos))) return std::nullopt;
      break;
    }
    if (c == '<') return std::nullopt;
    if (c == '>') {
      // `2>>f` sends another file descriptor.
      if (pos > 0 && is_digit(command[pos - 1])) return std::nullopt;
      if (pos + 1 == n || command[pos + 1] != '>') return std::nullopt;
      pos += 2;
      auto target = read_word(command, pos);
      if (!target) return std::nullopt;
      if (pos < n && (command[pos] == '<' || command[pos] == '>') && is_digit(command[pos - 1])) {
        return std::nullopt;
      }
      out.append_target = std::move(*target);
      pos = skip_blanks(command, pos);
      if (pos + 1 < n && command[pos] == '<' && command[pos + 1] == '<') {
        out.heredoc = read_heredoc(command, pos + 2);
        if (!out.heredoc) return std::nullopt;
      } else if (pos < n && has_non_whitespace(command.substr(pos))) {
        return std::nullopt;
      }
      break;
    }
    bool quoted = false;
    if (!scan_word(command, pos, word, quoted)) return std::nullopt;
    // `ls ''` hands ls an empty argument; the rules take only non-empty words.
    if (word.empty() && quoted) return std::nullopt;
    push_word(word, out.args);
  }
  if (out.args.empty()) return std::nullopt;
  return out;
}

}  // namespace qor::bash_rewrite::shell_tokenizer
