#include "lexical/path_glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>

#include "ignore/walk.h"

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

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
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
      out.components_.push_back(std::move(cur));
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

std::vector<fs::path> PathGlob::expand() const {
  std::vector<fs::path> out;
  expand_from(0, absolute_ ? fs::path("/") : fs::path(), out);
  return out;
}

void PathGlob::expand_from(std::size_t index, const fs::path& dir, std::vector<fs::path>& out) const {
  if (index == components_.size()) {
    if (!dir.empty()) out.push_back(dir);
    return;
  }
  const Component& c = components_[index];
  const bool last = index + 1 == components_.size();
  auto child = [&](std::string_view name) { return dir.empty() ? fs::path(name) : dir / name; };
  auto take = [&](const fs::path& p) {
    if (last) {
      out.push_back(p);
    } else if (is_dir_following(p)) {
      expand_from(index + 1, p, out);
    }
  };

  switch (c.kind) {
    case Component::Kind::Literal: {
      const fs::path p = child(c.literal);
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0) take(p);
      return;
    }
    case Component::Kind::Wildcard: {
      DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
      if (!d) return;
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (tokens_match(c.tokens, decode(name))) names.emplace_back(name);
      }
      ::closedir(d);
      for (const auto& name : names) take(child(name));
      return;
    }
    case Component::Kind::Recursive: break;
  }

  // "**": this directory and every directory below it, links to directories included.
  ignore::WalkOptions opts;
  opts.rules.git_ignore = opts.rules.git_exclude = opts.rules.git_global = opts.rules.dot_ignore = false;
  opts.global_excludes.emplace();
  opts.skip_hidden = false;
  opts.parents = false;
  opts.follow_links = true;
  opts.filter = [](const ignore::Entry& e) { return e.type == ignore::FileType::Dir; };
  std::vector<fs::path> dirs;
  ignore::Walker(dir.empty() ? fs::path(".") : dir, std::move(opts)).run([&](const ignore::Entry& e) {
    if (e.depth == 0) {
      if (e.type == ignore::FileType::Dir) dirs.push_back(dir.empty() ? fs::path(".") : dir);
    } else {
      dirs.emplace_back(e.path);
    }
    return true;
  });
  for (const auto& d : dirs) expand_from(index + 1, d, out);
}

}  // namespace qor::lexical
