#include "ignore/gitignore.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "support/fs_atomic.h"

namespace qor::ignore {
namespace {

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

// Matches `t` against the bracket expression that starts just after "[" at p[i]. On return `i` is
// the index of the closing "]". False for an unterminated or malformed expression.
bool match_bracket(std::string_view p, std::size_t& i, unsigned char t, bool& hit) {
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  hit = false;
  unsigned char prev = 0;
  bool first = true;
  for (;; first = false) {
    if (i >= p.size()) return false;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++i >= p.size()) return false;
      c = static_cast<unsigned char>(p[i]);
      if (t == c) hit = true;
    } else if (c == '-' && prev && i + 1 < p.size() && p[i + 1] != ']') {
      ++i;
      unsigned char hi = static_cast<unsigned char>(p[i]);
      if (hi == '\\') {
        if (++i >= p.size()) return false;
        hi = static_cast<unsigned char>(p[i]);
      }
      if (t <= hi && t >= prev) hit = true;
      c = 0;  // a range cannot start another range
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t start = i + 2;
      std::size_t end = start;
      while (end < p.size() && p[end] != ']') ++end;
      if (end >= p.size()) return false;
      if (end - start < 1 || p[end - 1] != ':') {
        // Not a class after all: "[" is a plain member.
        if (t == '[') hit = true;
      } else {
        std::string_view name = p.substr(start, end - 1 - start);
        if (name != "alnum" && name != "alpha" && name != "blank" && name != "cntrl" && name != "digit" &&
            name != "graph" && name != "lower" && name != "print" && name != "punct" && name != "space" &&
            name != "upper" && name != "xdigit")
          return false;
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
  return true;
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

WildPattern::WildPattern(std::string_view p, bool pathname) : pathname_(pathname) {
  auto push = [&](Op op, unsigned char byte = 0, std::uint32_t set = 0) { steps_.push_back(Step{op, byte, set}); };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 >= p.size()) {  // a trailing "\" matches nothing
          never_ = true;
          return;
        }
        push(Op::Byte, static_cast<unsigned char>(p[i + 1]));
        i += 2;
        break;
      case '?':
        push(Op::AnyByte);
        ++i;
        break;
      case '[': {
        // The members are settled here, once for every byte, so matching is a table look-up.
        std::bitset<256> members;
        std::size_t end = i + 1;
        for (unsigned t = 0; t < 256; ++t) {
          end = i + 1;
          bool hit = false;
          if (!match_bracket(p, end, static_cast<unsigned char>(t), hit)) {
            never_ = true;  // git: a malformed bracket expression never matches
            return;
          }
          members[t] = hit;
        }
        sets_.push_back(members);
        push(Op::Set, 0, static_cast<std::uint32_t>(sets_.size() - 1));
        i = end + 1;
        break;
      }
      case '*': {
        const std::size_t before = i;
        while (i + 1 < p.size() && p[i + 1] == '*') ++i;
        const std::size_t after = i + 1;
        if (after - before == 1) {
          push(pathname ? Op::Star : Op::StarAny);
          i = after;
          break;
        }
        const bool at_start = before == 0 || p[before - 1] == '/';
        const bool at_end =
            after >= p.size() || p[after] == '/' || (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
        if (!pathname || (at_start && at_end)) {
          if (pathname && after < p.size() && p[after] == '/') {
            // "**/" matches no directory or any run of them: a run of such segments means the
            // same as one, and is kept as one.
            const bool repeated = steps_.size() >= 3 && steps_[steps_.size() - 3].op == Op::Dirs;
            if (!repeated) {
              push(Op::Dirs);
              push(Op::StarAny);
              push(Op::Byte, '/');
            }
            i = after + 1;
          } else {
            push(Op::StarAny);
            i = after;
          }
        } else {
          push(Op::Star);  // "**" inside a name is a plain "*"
          i = after;
        }
        break;
      }
      default:
        push(Op::Byte, static_cast<unsigned char>(c));
        ++i;
        break;
    }
  }
}

bool WildPattern::matches(std::string_view text) const {
  if (never_) return false;
  // The set of pattern positions reachable after each byte, one bit a position: every byte
  // costs one pass over the steps, so a match costs O(steps x bytes) whatever the stars.
  const std::size_t n = steps_.size();
  const std::size_t words = (n + 1 + 63) / 64;
  std::array<std::uint64_t, 8> inline_storage{};  // rules of up to 255 steps need no allocation
  std::vector<std::uint64_t> heap_storage;
  std::uint64_t* cur = inline_storage.data();
  if (2 * words > inline_storage.size()) {
    heap_storage.resize(2 * words);
    cur = heap_storage.data();
  }
  std::uint64_t* next = cur + words;
  auto has = [](const std::uint64_t* bits, std::size_t k) { return (bits[k >> 6] >> (k & 63)) & 1u; };
  auto add = [](std::uint64_t* bits, std::size_t k) { bits[k >> 6] |= std::uint64_t{1} << (k & 63); };
  // Positions reached without a byte: past a star (it may match nothing) and, from the start of
  // a "**/" group, into it or past all three of its steps. These only lead forward, so one pass
  // in order reaches them all.
  auto close = [&](std::uint64_t* bits) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!has(bits, k)) continue;
      if (steps_[k].op == Op::Star || steps_[k].op == Op::StarAny) add(bits, k + 1);
      if (steps_[k].op == Op::Dirs) {
        add(bits, k + 1);
        add(bits, k + 3);
      }
    }
  };
  add(cur, 0);
  close(cur);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool slash_barred = pathname_ && c == '/';
    std::fill(next, next + words, 0);
    bool alive = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!has(cur, k)) continue;
      const Step& step = steps_[k];
      bool advance = false, stay = false;
      switch (step.op) {
        case Op::Byte: advance = c == step.byte; break;
        case Op::AnyByte: advance = !slash_barred; break;
        case Op::Set: advance = !slash_barred && sets_[step.set][c]; break;
        case Op::Star: stay = c != '/'; break;
        case Op::StarAny: stay = true; break;
        case Op::Dirs: break;  // consumes nothing: only a way into or past its group
      }
      if (stay) add(next, k);
      if (advance) add(next, k + 1);
      alive = alive || stay || advance;
    }
    if (!alive) return false;
    close(next);
    std::swap(cur, next);
  }
  return has(cur, n);
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return WildPattern(pattern, pathname).matches(text);
}

Gitignore Gitignore::from_text(std::string anchor, std::string_view text) {
  Gitignore g;
  g.anchor_ = std::move(anchor);
  g.add_text(text);
  return g;
}

tl::expected<Gitignore, std::string> Gitignore::from_file(std::string anchor, const std::filesystem::path& file) {
  auto bytes = fs_atomic::read_file(file);
  if (!bytes) return tl::unexpected(bytes.error().message());
  return from_text(std::move(anchor), *bytes);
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
    pat.glob = WildPattern(line, true);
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
        hit = p.glob.matches(subject);
        break;
    }
    if (hit) return p.negated ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

}  // namespace qor::ignore
