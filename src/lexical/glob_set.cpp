#include "lexical/glob_set.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace qor::lexical {

namespace {

void append_literal(std::string& out, char c) {
  // Escapes every byte that could mean something to the expression engine; bytes of multi-byte
  // UTF-8 characters pass through unchanged.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || (std::isalnum(u) != 0) || c == '_' || c == '/' || c == '-') {
    out.push_back(c);
  } else {
    out.push_back('\\');
    out.push_back(c);
  }
}

// The length of the UTF-8 character that starts at g[j]: a lead byte and its continuation bytes,
// or 1 for any other byte.
std::size_t char_length(std::string_view g, std::size_t j) {
  std::size_t len = 1;
  if (static_cast<unsigned char>(g[j]) >= 0xC0) {
    while (j + len < g.size() && (static_cast<unsigned char>(g[j + len]) & 0xC0) == 0x80) ++len;
  }
  return len;
}

// One end of a class member: a single byte as an escape, a multi-byte character as it is.
void append_class_char(std::string& cls, std::string_view piece) {
  if (piece.size() == 1) {
    cls += "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(piece[0]));
  } else {
    cls += piece;
  }
}

// Translates one glob into an expression, left to right; lives for one glob_to_regex call.
class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view g) : g_(g) {}

  tl::expected<std::string, std::string> translate() {
    while (i_ < g_.size()) {
      if (auto step = next(); !step) return tl::unexpected(step.error());
    }
    if (in_alt_) return tl::unexpected(std::string("unclosed alternate group; missing '}'"));
    return std::move(out_);
  }

 private:
  // Translates what starts at g_[i_] and moves past it.
  tl::expected<void, std::string> next() {
    const char c = g_[i_];
    switch (c) {
      case '\\':
        if (i_ + 1 >= g_.size()) return tl::unexpected(std::string("dangling '\\'"));
        append_literal(out_, g_[i_ + 1]);
        i_ += 2;
        return {};
      case '?':
        out_ += "(?s:.)";
        ++i_;
        return {};
      case '*':
        star();
        return {};
      case '[':
        return character_class();
      case '{':
        if (in_alt_) return tl::unexpected(std::string("nested alternate groups are not allowed"));
        in_alt_ = true;
        out_ += "(?:";
        ++i_;
        return {};
      case '}':
        if (!in_alt_) return tl::unexpected(std::string("unopened alternate group; missing '{'"));
        in_alt_ = false;
        out_ += ")";
        ++i_;
        return {};
      case ',':
        if (in_alt_) {
          out_ += "|";
        } else {
          append_literal(out_, c);
        }
        ++i_;
        return {};
      default:
        append_literal(out_, c);
        ++i_;
        return {};
    }
  }

  bool at_component_start(std::size_t pos) const {
    return pos == 0 || g_[pos - 1] == '/' || (in_alt_ && (g_[pos - 1] == '{' || g_[pos - 1] == ','));
  }

  // A star matches any run of characters; "**" as a whole component any number of directories.
  void star() {
    if (i_ + 1 < g_.size() && g_[i_ + 1] == '*' && at_component_start(i_)) {
      const std::size_t after = i_ + 2;
      const bool at_end = after == g_.size() || (in_alt_ && (g_[after] == ',' || g_[after] == '}'));
      if (after < g_.size() && g_[after] == '/') {
        // "**/": any number of leading directories, none included.
        out_ += "(?s:(?:.*/)?)";
        i_ = after + 1;
        return;
      }
      if (at_end) {
        out_ += "(?s:.*)";
        i_ = after;
        return;
      }
    }
    // A star (or a "**" that is no whole component) matches any run of characters.
    while (i_ < g_.size() && g_[i_] == '*') ++i_;
    out_ += "(?s:.*)";
  }

  // "[...]", "[!...]" or "[^...]": a class of characters and ranges; a ']' first is a member.
  tl::expected<void, std::string> character_class() {
    std::size_t j = i_ + 1;
    bool negated = false;
    if (j < g_.size() && (g_[j] == '!' || g_[j] == '^')) {
      negated = true;
      ++j;
    }
    std::string cls;
    bool first = true;
    bool closed = false;
    while (j < g_.size()) {
      if (g_[j] == ']' && !first) {
        closed = true;
        break;
      }
      first = false;
      auto after = class_member(j, cls);
      if (!after) return tl::unexpected(after.error());
      j = *after;
    }
    if (!closed) return tl::unexpected(std::string("unclosed character class; missing ']'"));
    out_ += negated ? "[^" : "[";
    out_ += cls;
    out_ += "]";
    i_ = j + 1;
    return {};
  }

  // The member at g_[j] appended to `cls`: one character, or a range "a-z" (a '-' first or last
  // is literal). The position after it.
  tl::expected<std::size_t, std::string> class_member(std::size_t j, std::string& cls) const {
    const std::size_t len = char_length(g_, j);
    const std::string_view lo = g_.substr(j, len);
    if (!(j + len + 1 < g_.size() && g_[j + len] == '-' && g_[j + len + 1] != ']')) {
      append_class_char(cls, lo);
      return j + len;
    }
    const std::size_t k = j + len + 1;
    const std::size_t len2 = char_length(g_, k);
    const std::string_view hi = g_.substr(k, len2);
    if (len == 1 && len2 == 1 && static_cast<unsigned char>(lo[0]) > static_cast<unsigned char>(hi[0])) {
      return tl::unexpected(fmt::format("invalid range; '{}' > '{}'", lo, hi));
    }
    append_class_char(cls, lo);
    cls += '-';
    append_class_char(cls, hi);
    return k + len2;
  }

  std::string_view g_;
  std::string out_;
  bool in_alt_ = false;
  std::size_t i_ = 0;
};

}  // namespace

tl::expected<std::string, std::string> glob_to_regex(std::string_view g) { return GlobTranslator(g).translate(); }

tl::expected<GlobSet, std::string> GlobSet::build(const std::vector<std::string>& patterns) {
  std::string all;
  for (const std::string& p : patterns) {
    auto rx = glob_to_regex(p);
    if (!rx) return tl::unexpected(fmt::format("error parsing glob '{}': {}", p, rx.error()));
    if (!all.empty()) all += '|';
    all += "(?:" + *rx + ")";
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto re = std::make_shared<const re2::RE2>(all, options);
  if (!re->ok()) return tl::unexpected(fmt::format("error building glob set: {}", re->error()));
  GlobSet set;
  set.regex_ = std::move(re);
  return set;
}

bool GlobSet::matches(std::string_view text) const {
  return regex_ && RE2::FullMatch(text, *regex_);
}

}  // namespace qor::lexical
