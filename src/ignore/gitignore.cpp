#include "ignore/gitignore.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qor::ignore {
namespace {

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Matches the bracket expression that starts just after "[" at p[i]. On return `i` is the index of
// the closing "]". Returns AbortAll for an unterminated or malformed expression.
Wild match_bracket(std::string_view p, std::size_t& i, unsigned char t, bool& hit) {
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  hit = false;
  unsigned char prev = 0;
  bool first = true;
  for (;; first = false) {
    if (i >= p.size()) return Wild::AbortAll;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++i >= p.size()) return Wild::AbortAll;
      c = static_cast<unsigned char>(p[i]);
      if (t == c) hit = true;
    } else if (c == '-' && prev && i + 1 < p.size() && p[i + 1] != ']') {
      ++i;
      unsigned char hi = static_cast<unsigned char>(p[i]);
      if (hi == '\\') {
        if (++i >= p.size()) return Wild::AbortAll;
        hi = static_cast<unsigned char>(p[i]);
      }
      if (t <= hi && t >= prev) hit = true;
      c = 0;  // a range cannot start another range
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t start = i + 2;
      std::size_t end = start;
      while (end < p.size() && p[end] != ']') ++end;
      if (end >= p.size()) return Wild::AbortAll;
      if (end - start < 1 || p[end - 1] != ':') {
        // Not a class after all: "[" is a plain member.
        if (t == '[') hit = true;
      } else {
        std::string_view name = p.substr(start, end - 1 - start);
        if (name != "alnum" && name != "alpha" && name != "blank" && name != "cntrl" && name != "digit" &&
            name != "graph" && name != "lower" && name != "print" && name != "punct" && name != "space" &&
            name != "upper" && name != "xdigit")
          return Wild::AbortAll;
        if (class_matches(name, t)) hit = true;
        i = end;
        c = 0;
      }
    } else if (t == c) {
      hit = true;
    }
    prev = c;
    ++i;
  }
  if (negated) hit = !hit;
  return Wild::Match;
}

Wild dowild(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool pathname) {
  for (; pi < p.size(); ++pi, ++ti) {
    char pc = p[pi];
    if (ti >= t.size() && pc != '*') return Wild::AbortAll;
    char tc = ti < t.size() ? t[ti] : '\0';
    switch (pc) {
      case '\\':
        if (++pi >= p.size()) return Wild::NoMatch;  // a trailing "\" matches nothing
        if (tc != p[pi]) return Wild::NoMatch;
        break;
      case '?':
        if (pathname && tc == '/') return Wild::NoMatch;
        break;
      case '*': {
        bool match_slash;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          std::size_t before = pi;  // index of the first "*"
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          std::size_t after = pi + 1;
          bool at_start = before == 0 || p[before - 1] == '/';
          bool at_end = after >= p.size() || p[after] == '/' ||
                        (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          if (!pathname || (at_start && at_end)) {
            // "**/" may also match no directory at all: "a/**/b" matches "a/b".
            if (pathname && after < p.size() && p[after] == '/' &&
                dowild(p, after + 1, t, ti, pathname) == Wild::Match)
              return Wild::Match;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = !pathname;
        }
        std::size_t next = pi + 1;
        if (next >= p.size()) {
          if (!match_slash && t.find('/', ti) != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!match_slash && p[next] == '/') {
          // One "*" then "/": the rest of this directory name.
          auto slash = t.find('/', ti);
          if (slash == std::string_view::npos) return Wild::NoMatch;
          ti = slash;
          pi = next;  // the loop's increments move past the slash in both
          break;
        }
        for (;;) {
          if (ti >= t.size()) break;
          if (!is_glob_special(p[next])) {
            // Skip ahead to the next occurrence of the literal that follows the star.
            while (ti < t.size() && (match_slash || t[ti] != '/') && t[ti] != p[next]) ++ti;
            if (ti >= t.size() || t[ti] != p[next]) return Wild::NoMatch;
          }
          Wild r = dowild(p, next, t, ti, pathname);
          if (r != Wild::NoMatch) {
            if (!match_slash || r != Wild::AbortToStarStar) return r;
          } else if (!match_slash && t[ti] == '/') {
            return Wild::AbortToStarStar;
          }
          ++ti;
        }
        return Wild::AbortAll;
      }
      case '[': {
        std::size_t i = pi + 1;
        bool hit = false;
        if (match_bracket(p, i, static_cast<unsigned char>(tc), hit) == Wild::AbortAll) return Wild::AbortAll;
        if (!hit || (pathname && tc == '/')) return Wild::NoMatch;
        pi = i;
        break;
      }
      default:
        if (tc != pc) return Wild::NoMatch;
        break;
    }
  }
  return ti >= t.size() ? Wild::Match : Wild::NoMatch;
}

// Cuts trailing spaces that are not escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
    } else {
      cut = std::string_view::npos;
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
    }
  }
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

bool has_wildcard(std::string_view s) {
  for (char c : s)
    if (is_glob_special(c)) return true;
  return false;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return dowild(pattern, 0, text, 0, pathname) == Wild::Match;
}

Gitignore Gitignore::from_text(std::string anchor, std::string_view text) {
  Gitignore g;
  g.anchor_ = std::move(anchor);
  g.add_text(text);
  return g;
}

tl::expected<Gitignore, std::string> Gitignore::from_file(std::string anchor, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(std::string("read failed"));
  return from_text(std::move(anchor), buf.str());
}

void Gitignore::add_text(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_line(line);
  }
}

void Gitignore::add_line(std::string_view line) {
  if (line.empty() || line[0] == '#') return;
  line = trim_trailing_spaces(line);
  Pattern pat;
  if (!line.empty() && line[0] == '!') {
    pat.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pat.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  pat.basename_only = line.find('/') == std::string_view::npos;
  if (!pat.basename_only && line[0] == '/') line.remove_prefix(1);
  if (line.empty()) return;
  if (!has_wildcard(line)) {
    pat.kind = Kind::Literal;
    pat.text = std::string(line);
  } else if (line[0] == '*' && line.size() > 1 && !has_wildcard(line.substr(1))) {
    pat.kind = Kind::Suffix;
    pat.text = std::string(line.substr(1));
  } else {
    pat.kind = Kind::Glob;
    pat.text = std::string(line);
  }
  patterns_.push_back(std::move(pat));
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return Match::None;
  std::size_t skip;
  if (anchor_ == "/") {
    skip = 1;
  } else {
    if (path.size() <= anchor_.size() + 1 || path.compare(0, anchor_.size(), anchor_) != 0 ||
        path[anchor_.size()] != '/')
      return Match::None;
    skip = anchor_.size() + 1;
  }
  if (path.size() <= skip) return Match::None;
  return matched_relative(path.substr(skip), is_dir);
}

Match Gitignore::matched_relative(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    std::string_view subject = p.basename_only ? base : rel;
    bool hit;
    switch (p.kind) {
      case Kind::Literal:
        hit = subject == p.text;
        break;
      case Kind::Suffix:
        // A basename "*x" is an ends-with test; a path "*x" still may not cross "/".
        hit = subject.size() >= p.text.size() &&
              subject.compare(subject.size() - p.text.size(), p.text.size(), p.text) == 0 &&
              (p.basename_only || subject.substr(0, subject.size() - p.text.size()).find('/') == std::string_view::npos);
        break;
      default:
        hit = wildmatch(p.text, subject, true);
        break;
    }
    if (hit) return p.negated ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

}  // namespace qor::ignore
