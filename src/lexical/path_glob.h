// File-system glob expansion: the paths on disk that one pattern names, as a shell would expand
// it, component by component.
//
// Syntax: "?" matches one character and "*" any run of characters, both within one path
// component; "**" as a whole component matches any number of directories, none included; "[...]"
// matches one character of a set or range ("[a-c]"), "[!...]" one character outside it; a "]"
// right after "[" or "[!" is a member. Nothing else is special: "{" and "\" are literal.
// Matching is case-sensitive, by Unicode character, and wildcards match names beginning with ".".
// No ignore rules apply. Directories reached through symbolic links are searched; "**" never
// enters a link that leads back to a directory it is already inside (same device and inode).
//
// Cost: a run of "**" components counts as one, and each directory is read at most once per
// pattern component, so the work grows with the directories below the pattern's fixed part times
// the components, never with the number of roads through them. Literal components are looked up,
// not listed, so an absolute pattern reaches its first wildcard without reading any directory on
// the way. Every name read or looked up counts toward a bound; past it the expansion stops with an
// error rather than walking a whole file system.
//
// What it does not do: sort, or tell files from directories; callers choose what they keep. A path
// is listed once, but a file reached by two roads (a link and its target) is listed under each.
//
// A PathGlob is an immutable value; `expand` touches only the file system and is thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qor::lexical {

// Names an expansion reads or looks up before it gives up.
inline constexpr std::size_t kMaxGlobVisited = 1'000'000;

// Where and why a pattern was refused; `pos` counts characters of the pattern from 0.
struct PathGlobError {
  std::size_t pos = 0;
  std::string reason;

  // "Pattern syntax error near position {pos}: {reason}".
  std::string message() const;
};

struct PathGlobLimits {
  // When set, no directory is read unless it lies inside this one once its links are resolved:
  // reaching for one outside stops the expansion with OutsideRoot.
  std::optional<std::filesystem::path> within;
  std::size_t max_visited = kMaxGlobVisited;
};

// Why an expansion stopped before its end.
struct PathGlobExpandError {
  enum class Kind { OutsideRoot, TooManyPaths };
  Kind kind = Kind::OutsideRoot;
  std::filesystem::path path;  // OutsideRoot: the directory it would have read
  std::size_t limit = 0;       // TooManyPaths: the bound that was reached
};

class PathGlob {
 public:
  // Refusals: three or more "*" in a row ("wildcards are either regular `*` or recursive `**`"),
  // "**" beside other characters in its component ("recursive wildcards must form a single path
  // component"), a "[" class never closed ("invalid range pattern").
  static tl::expected<PathGlob, PathGlobError> parse(std::string_view pattern);

  // Every existing path the pattern names (links not resolved), in no particular order. A relative
  // pattern is taken from the working directory. Directories that cannot be read are skipped.
  tl::expected<std::vector<std::filesystem::path>, PathGlobExpandError> expand(const PathGlobLimits& limits = {}) const;

  // One piece of a wildcard component.
  struct Token {
    enum class Kind { Char, AnyChar, AnySequence, Class };
    Kind kind = Kind::Char;
    char32_t ch = 0;                                     // Char
    bool negated = false;                                // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
  };
  struct Component {
    enum class Kind { Literal, Wildcard, Recursive };
    Kind kind = Kind::Literal;
    std::string literal;        // Literal: the name itself
    std::vector<Token> tokens;  // Wildcard
  };

 private:
  std::vector<Component> components_;
  bool absolute_ = false;
};

}  // namespace qor::lexical
