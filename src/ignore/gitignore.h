// Gitignore rules of one source file, compiled and anchored at one directory.
//
// The syntax and meaning are git's own: blank lines and "#" comments are skipped; a trailing CR
// and a leading UTF-8 byte-order mark are dropped; trailing spaces are cut unless escaped with "\";
// "!" negates (re-includes); a trailing "/" matches directories only; a pattern with no other "/"
// matches the final name at any depth below the anchor, while a pattern with a "/" (leading or
// inside) matches the whole path relative to the anchor; "*", "?" and "[...]" never cross "/",
// "**" between slashes (or at either end) crosses any number of directories; "\" escapes the next
// character. Matching is case-sensitive. Among the patterns of one file that match, the last wins.
//
// What it does not do: it knows nothing of other files, parent directories or precedence between
// sources; the rule chain (rules.h) and the walker put files together. Git never rejects a pattern
// (a malformed bracket simply never matches), so parsing has no errors; reading a file can fail.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qor::ignore {

enum class Match : std::uint8_t { None, Ignore, Whitelist };

// A wildcard pattern with git's wildmatch meaning, compiled once: with `pathname`, wildcards
// never match "/" and "**" between slashes spans directories. Matching runs the pattern as a set
// of positions over the text, one pass per byte, so its cost is linear in the text for any
// pattern (a backtracking matcher is exponential in the number of "**/" segments).
class WildPattern {
 public:
  WildPattern() = default;  // matches only the empty text
  WildPattern(std::string_view pattern, bool pathname);
  bool matches(std::string_view text) const;

 private:
  enum class Op : std::uint8_t {
    Byte,     // this byte
    AnyByte,  // "?"
    Set,      // "[...]", its members in sets_
    Star,     // "*": any run of bytes other than "/"
    StarAny,  // "**" (or any star without `pathname`): any run of bytes
    Dirs,     // opens "**/" = Dirs, StarAny, Byte "/": skips all three or enters them
  };
  struct Step {
    Op op;
    unsigned char byte;
    std::uint32_t set;
  };
  std::vector<Step> steps_;
  std::vector<std::bitset<256>> sets_;
  bool pathname_ = true;
  bool never_ = false;  // a malformed bracket or a trailing "\": matches nothing
};

// git's wildmatch: `pattern` against `text` (compiles the pattern for this one call).
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

class Gitignore {
 public:
  Gitignore() = default;

  // `anchor` is the absolute directory the rules are relative to (without a trailing "/" unless it
  // is "/" itself).
  static Gitignore from_text(std::string anchor, std::string_view text);
  // Reads `file`; an unreadable file is an error text (the system's description of the failure).
  static tl::expected<Gitignore, std::string> from_file(std::string anchor, const std::filesystem::path& file);

  // Adds the lines of `text`, after the rules already held (so they take precedence).
  void add_text(std::string_view text);

  // `path` is absolute; a path not strictly below the anchor never matches.
  Match matched(std::string_view path, bool is_dir) const;
  // The same for a path already made relative to the anchor ("a/b", never empty).
  Match matched_relative(std::string_view rel, bool is_dir) const;

  const std::string& anchor() const { return anchor_; }
  std::size_t size() const { return patterns_.size(); }
  bool empty() const { return patterns_.empty(); }

 private:
  enum class Kind : std::uint8_t { Literal, Suffix, Glob };
  struct Pattern {
    std::string text;  // what is matched; for Suffix the text after the leading "*"
    WildPattern glob;  // for Glob
    Kind kind = Kind::Glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the final name
  };
  void add_line(std::string_view line);

  std::string anchor_;
  std::vector<Pattern> patterns_;
};

}  // namespace qor::ignore
