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

}  // namespace

tl::expected<std::string, std::string> glob_to_regex(std::string_view g) {
  std::string out;
  bool in_alt = false;
  std::size_t i = 0;
  auto at_component_start = [&](std::size_t pos) {
    return pos == 0 || g[pos - 1] == '/' || (in_alt && (g[pos - 1] == '{' || g[pos - 1] == ','));
  };
  while (i < g.size()) {
    char c = g[i];
    switch (c) {
      case '\\':
        if (i + 1 >= g.size()) return tl::unexpected(std::string("dangling '\\'"));
        append_literal(out, g[i + 1]);
        i += 2;
        break;
      case '?':
        out += "(?s:.)";
        ++i;
        break;
      case '*': {
        if (i + 1 < g.size() && g[i + 1] == '*' && at_component_start(i)) {
          std::size_t after = i + 2;
          bool at_end = after == g.size() || (in_alt && (g[after] == ',' || g[after] == '}'));
          if (after < g.size() && g[after] == '/') {
            // "**/": any number of leading directories, none included.
            out += "(?s:(?:.*/)?)";
            i = after + 1;
            break;
          }
          if (at_end) {
            out += "(?s:.*)";
            i = after;
            break;
          }
        }
        // A star (or a "**" that is no whole component) matches any run of characters.
        while (i < g.size() && g[i] == '*') ++i;
        out += "(?s:.*)";
        break;
      }
      case '[': {
        std::size_t j = i + 1;
        bool negated = false;
        if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
          negated = true;
          ++j;
        }
        std::string cls;
        bool first = true;
        bool closed = false;
        while (j < g.size()) {
          char d = g[j];
          if (d == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A range "a-z" (a '-' first or last is literal).
          std::size_t len = 1;
          unsigned char u = static_cast<unsigned char>(d);
          if (u >= 0xC0) {
            while (j + len < g.size() && (static_cast<unsigned char>(g[j + len]) & 0xC0) == 0x80) ++len;
          }
          std::string lo(g.substr(j, len));
          if (j + len + 1 < g.size() && g[j + len] == '-' && g[j + len + 1] != ']') {
            std::size_t k = j + len + 1;
            std::size_t len2 = 1;
            if (static_cast<unsigned char>(g[k]) >= 0xC0) {
              while (k + len2 < g.size() && (static_cast<unsigned char>(g[k + len2]) & 0xC0) == 0x80) ++len2;
            }
            std::string hi(g.substr(k, len2));
            if (len == 1 && len2 == 1 && static_cast<unsigned char>(lo[0]) > static_cast<unsigned char>(hi[0])) {
              return tl::unexpected(fmt::format("invalid range; '{}' > '{}'", lo, hi));
            }
            if (len == 1) cls += "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(lo[0]));
            else cls += lo;
            cls += '-';
            if (len2 == 1) cls += "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(hi[0]));
            else cls += hi;
            j = k + len2;
          } else {
            if (len == 1) cls += "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(lo[0]));
            else cls += lo;
            j += len;
          }
        }
        if (!closed) return tl::unexpected(std::string("unclosed character class; missing ']'"));
        out += negated ? "[^" : "[";
        out += cls;
        out += "]";
        i = j + 1;
        break;
      }
      case '{':
        if (in_alt) return tl::unexpected(std::string("nested alternate groups are not allowed"));
        in_alt = true;
        out += "(?:";
        ++i;
        break;
      case '}':
        if (!in_alt) return tl::unexpected(std::string("unopened alternate group; missing '{'"));
        in_alt = false;
        out += ")";
        ++i;
        break;
      case ',':
        if (in_alt) out += "|";
        else append_literal(out, c);
        ++i;
        break;
      default:
        append_literal(out, c);
        ++i;
    }
  }
  if (in_alt) return tl::unexpected(std::string("unclosed alternate group; missing '}'"));
  return out;
}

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
