#include "lexical/path_glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "support/paths.h"

namespace qor::lexical {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

// One character of a text with the byte offset it starts at. A byte that starts no valid UTF-8
// sequence stands for itself, outside the Unicode range, so it matches only a wildcard.
struct Char {
  char32_t value;
  std::size_t byte;
};

// Into `out`, which is cleared first: a walk decodes every name it reads into one buffer.
void decode_into(std::string_view s, std::vector<Char>& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back({0x110000u + b, i});
      ++i;
      continue;
    }
    out.push_back({cp, i});
    i += len;
  }
}

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  decode_into(s, out);
  return out;
}

bool token_matches(const PathGlob::Token& t, char32_t c) {
  using K = PathGlob::Token::Kind;
  switch (t.kind) {
    case K::Char: return t.ch == c;
    case K::AnyChar: return true;
    case K::AnySequence: return false;
    case K::Class: break;
  }
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
  return in != t.negated;
}

// Wildcard matching without recursion: on a mismatch only the last "*" is widened, which is
// enough when every other token matches exactly one character.
bool tokens_match(const std::vector<PathGlob::Token>& tokens, const std::vector<Char>& name) {
  using K = PathGlob::Token::Kind;
  std::size_t ti = 0, ni = 0, star_ni = 0;
  std::optional<std::size_t> star_ti;
  while (ni < name.size()) {
    if (ti < tokens.size() && tokens[ti].kind == K::AnySequence) {
      star_ti = ti++;
      star_ni = ni;
    } else if (ti < tokens.size() && token_matches(tokens[ti], name[ni].value)) {
      ++ti;
      ++ni;
    } else if (star_ti) {
      ti = *star_ti + 1;
      ni = ++star_ni;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == K::AnySequence) ++ti;
  return ti == tokens.size();
}

PathGlob::Token class_token(const std::vector<Char>& chars, std::size_t from, std::size_t to, bool negated) {
  PathGlob::Token t;
  t.kind = PathGlob::Token::Kind::Class;
  t.negated = negated;
  for (std::size_t k = from; k < to;) {
    if (k + 3 <= to && chars[k + 1].value == '-') {
      t.ranges.emplace_back(chars[k].value, chars[k + 2].value);
      k += 3;
    } else {
      t.ranges.emplace_back(chars[k].value, chars[k].value);
      k += 1;
    }
  }
  return t;
}

std::optional<std::size_t> find_close(const std::vector<Char>& chars, std::size_t from) {
  for (std::size_t k = from; k < chars.size(); ++k) {
    if (chars[k].value == ']') return k;
  }
  return std::nullopt;
}

bool is_dir_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// The directory a path names; the empty path is the working directory.
fs::path as_dir(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

fs::path child(const fs::path& dir, std::string_view name) { return dir.empty() ? fs::path(name) : dir / name; }

// The expansion is a depth-first walk over (component index, path) pairs with an explicit stack,
// so neither deep trees nor long patterns recurse. Each pair is expanded once: that is what keeps
// "**/a/**/b" from walking the tree below every "a" again for each road that reaches it, and what
// lists each path once.
class Expansion {
 public:
  Expansion(const std::vector<PathGlob::Component>& components, const PathGlobLimits& limits)
      : components_(components), max_visited_(limits.max_visited) {
    if (limits.within) within_ = paths::canonical_or_same(*limits.within);
  }

  tl::expected<std::vector<fs::path>, PathGlobExpandError> run(fs::path start) {
    stack_.push_back({0, std::move(start), !within_, false});
    while (!stack_.empty()) {
      Task t = std::move(stack_.back());
      stack_.pop_back();
      if (t.leave) {
        recursive_dirs_.pop_back();
        continue;
      }
      if (t.index == components_.size()) {
        if (!t.dir.empty()) out_.push_back(std::move(t.dir));
        continue;
      }
      // Only a "**" pair can be reached twice: from the "**" one directory up, and from the
      // component before it. Every other pair has one predecessor, itself expanded once.
      if (components_[t.index].kind == PathGlob::Component::Kind::Recursive &&
          !seen_.insert(std::to_string(t.index) + '/' + t.dir.native()).second)
        continue;
      if (auto stopped = step(t)) return tl::unexpected(std::move(*stopped));
    }
    return std::move(out_);
  }

 private:
  struct Task {
    std::size_t index;
    fs::path dir;
    bool inside;  // known to lie inside `within_`, or there is no bound to keep
    bool leave;   // marks where a "**" directory's subtree ends
  };

  struct Entry {
    bool link = false;
    bool dir = false;  // following a link
  };

  std::optional<PathGlobExpandError> step(const Task& t) {
    using Kind = PathGlob::Component::Kind;
    const PathGlob::Component& c = components_[t.index];
    const bool last = t.index + 1 == components_.size();
    if (c.kind == Kind::Literal) {
      if (!count()) return too_many();
      const fs::path p = child(t.dir, c.literal);
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
      const bool link = S_ISLNK(st.st_mode);
      if (last || (link ? is_dir_following(p) : S_ISDIR(st.st_mode))) {
        stack_.push_back({t.index + 1, p, stays_inside(t.inside, link || c.literal == ".."), false});
      }
      return std::nullopt;
    }
    if (!t.inside) {
      // Nothing is read in a directory before it is known to lie inside the bound.
      std::error_code ec;
      const fs::path real = fs::canonical(as_dir(t.dir), ec);
      if (ec) return std::nullopt;
      if (!paths::is_under(real, *within_)) return PathGlobExpandError{PathGlobExpandError::Kind::OutsideRoot, as_dir(t.dir), 0};
    }
    if (c.kind == Kind::Wildcard) {
      const bool read_all = list(t.dir, [&](std::string_view name, unsigned char type) {
        decode_into(name, name_chars_);
        if (!tokens_match(c.tokens, name_chars_)) return;
        fs::path p = child(t.dir, name);
        if (last) {
          stack_.push_back({t.index + 1, std::move(p), false, false});
        } else if (const Entry e = entry(p, type); e.dir) {
          stack_.push_back({t.index + 1, std::move(p), stays_inside(true, e.link), false});
        }
      });
      return read_all ? std::nullopt : std::optional(too_many());
    }
    // "**": this directory itself, then each directory below it by the same component. A link
    // back to a directory the walk is already inside is not entered.
    const std::optional<DirId> id = dir_id(as_dir(t.dir));
    if (!id) return std::nullopt;
    recursive_dirs_.push_back(*id);
    stack_.push_back({0, {}, false, true});
    const bool read_all = list(t.dir, [&](std::string_view name, unsigned char type) {
      if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return;
      const fs::path p = child(t.dir, name);
      const Entry e = entry(p, type);
      if (!e.dir) return;
      if (e.link) {
        const std::optional<DirId> target = dir_id(p);
        if (!target || std::find(recursive_dirs_.begin(), recursive_dirs_.end(), *target) != recursive_dirs_.end())
          return;
      }
      stack_.push_back({t.index, p, stays_inside(true, e.link), false});
    });
    if (!read_all) return too_many();
    stack_.push_back({t.index + 1, t.dir, true, false});
    return std::nullopt;
  }

  // Whether a directory entry is a link, and whether it leads to a directory; `type` is what the
  // directory listing said, which spares a look-up for most entries.
  static Entry entry(const fs::path& p, unsigned char type) {
    if (type != DT_LNK && type != DT_UNKNOWN) return {false, type == DT_DIR};
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return {};
    const bool link = S_ISLNK(st.st_mode);
    return {link, link ? is_dir_following(p) : S_ISDIR(st.st_mode)};
  }

  // Calls `on_entry` with the name and listed type of each entry of a directory but "." and "..";
  // false when the bound on names was reached. A directory that cannot be read has no entries.
  template <class OnEntry>
  bool list(const fs::path& dir, OnEntry&& on_entry) {
    DIR* d = ::opendir(as_dir(dir).c_str());
    if (!d) return true;
    bool read_all = true;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!count()) {
        read_all = false;
        break;
      }
      on_entry(name, e->d_type);
    }
    ::closedir(d);
    return read_all;
  }

  // Whether a name inside a directory is known to lie inside the bound too: a link (or "..") may
  // lead anywhere, so it is checked when it is read.
  bool stays_inside(bool dir_inside, bool link) const { return !within_ || (dir_inside && !link); }

  bool count() { return ++visited_ <= max_visited_; }
  PathGlobExpandError too_many() const { return {PathGlobExpandError::Kind::TooManyPaths, {}, max_visited_}; }

  const std::vector<PathGlob::Component>& components_;
  const std::size_t max_visited_;
  std::optional<fs::path> within_;
  std::size_t visited_ = 0;
  std::vector<Task> stack_;
  std::unordered_set<std::string> seen_;
  std::vector<DirId> recursive_dirs_;  // the directories whose "**" subtrees the walk is inside
  std::vector<Char> name_chars_;
  std::vector<fs::path> out_;
};

}  // namespace

std::string PathGlobError::message() const { return fmt::format("Pattern syntax error near position {}: {}", pos, reason); }

tl::expected<PathGlob, PathGlobError> PathGlob::parse(std::string_view pattern) {
  using TK = Token::Kind;
  const std::vector<Char> chars = decode(pattern);
  const std::size_t n = chars.size();
  auto fail = [](std::size_t pos, std::string_view reason) {
    return tl::unexpected(PathGlobError{pos, std::string(reason)});
  };

  PathGlob out;
  out.absolute_ = !pattern.empty() && pattern.front() == '/';
  Component cur;
  std::size_t cur_start = 0;  // byte offset of the component's first character
  bool wild = false;
  auto finish = [&](std::size_t end_byte) {
    if (cur.kind == Component::Kind::Recursive) {
      // "**/**" names what one "**" names; kept apart, each would walk what the other produced.
      const bool repeated = !out.components_.empty() && out.components_.back().kind == Component::Kind::Recursive;
      if (!repeated) out.components_.push_back(std::move(cur));
    } else if (end_byte > cur_start) {
      cur.kind = wild ? Component::Kind::Wildcard : Component::Kind::Literal;
      if (!wild) cur.literal = std::string(pattern.substr(cur_start, end_byte - cur_start));
      out.components_.push_back(std::move(cur));
    }
    cur = Component{};
    wild = false;
  };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i].value;
    if (c == '/') {
      finish(chars[i].byte);
      ++i;
      cur_start = i < n ? chars[i].byte : pattern.size();
      continue;
    }
    if (c == '?') {
      cur.tokens.push_back({TK::AnyChar, 0, false, {}});
      wild = true;
      ++i;
    } else if (c == '*') {
      const std::size_t old = i;
      while (i < n && chars[i].value == '*') ++i;
      const std::size_t count = i - old;
      if (count > 2) return fail(old + 2, kWildcards);
      if (count == 2) {
        if (old > 0 && chars[old - 1].value != '/') return fail(old - 1, kRecursive);
        if (i < n && chars[i].value != '/') return fail(i, kRecursive);
        cur.kind = Component::Kind::Recursive;
      } else {
        cur.tokens.push_back({TK::AnySequence, 0, false, {}});
        wild = true;
      }
    } else if (c == '[') {
      if (i + 4 <= n && chars[i + 1].value == '!') {
        if (auto close = find_close(chars, i + 3)) {
          cur.tokens.push_back(class_token(chars, i + 2, *close, true));
          wild = true;
          i = *close + 1;
          continue;
        }
      } else if (i + 3 <= n && chars[i + 1].value != '!') {
        if (auto close = find_close(chars, i + 2)) {
          cur.tokens.push_back(class_token(chars, i + 1, *close, false));
          wild = true;
          i = *close + 1;
          continue;
        }
      }
      return fail(i, kRange);
    } else {
      cur.tokens.push_back({TK::Char, c, false, {}});
      ++i;
    }
  }
  finish(pattern.size());
  return out;
}

tl::expected<std::vector<fs::path>, PathGlobExpandError> PathGlob::expand(const PathGlobLimits& limits) const {
  return Expansion(components_, limits).run(absolute_ ? fs::path("/") : fs::path());
}

}  // namespace qor::lexical
