// The fixed regular expressions of the query-shape cascade, compiled with PCRE2 (UTF, Unicode
// classes so that \d \w \b are Unicode-aware, JIT), each on its first use, once per process, and
// shared read-only afterwards. "$" anchors at the very end of the text only.
//
// A match is bounded by PCRE2's match limit, so a very long query cannot make a pattern backtrack
// for long; a search that hits the limit counts as no match.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qor::query_shape {

enum class Pattern : std::size_t {
  CamelHump,          // [a-z][A-Z]
  SnakeJoint,         // [a-z]_[a-z]
  PascalStart,        // ^[A-Z][a-z]+[A-Z]
  AcronymWord,        // \b[A-Z]{2,}[A-Z][a-z]
  DottedMember,       // [a-zA-Z]\.[a-zA-Z]
  PathTail,           // [/\\].*\.\w{1,5}$
  HexLiteral,         // 0x[A-Fa-f0-9]+
  ErrConstant,        // \bERR_\w+
  ECode,              // \bE\d{4,}
  TsCode,             // \bTS\d{4,}\b
  HttpStatus,         // \b[1-5]\d{2}\b
  IdentifierTerm,     // a possibly dotted identifier
  DriveLetterPath,    // C:\... or C:/...
  BackslashRelative,  // a\b\c
  SlashAbsolute,      // /a/b
  SlashRelative,      // a/b
  UncPath,            // \\server\share
  FileName,           // name.ext
  CountedRepetition,  // {2} {2,} {2,5}
  NamedGroup,         // (?P<name>
  ClassRange,         // a-z inside a character class
  Count_,
};

struct Span {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
};

// The first match starting at or after byte `from` (the text before `from` still counts for
// \b and ^), or none.
std::optional<Span> find(Pattern pattern, std::string_view subject, std::size_t from = 0);

inline bool matches(Pattern pattern, std::string_view subject) { return find(pattern, subject).has_value(); }

// Calls f(span) for every match left to right, without overlaps (as a find-all does).
template <class F>
void for_each_match(Pattern pattern, std::string_view subject, F&& f) {
  std::size_t from = 0;
  while (from <= subject.size()) {
    auto m = find(pattern, subject, from);
    if (!m) return;
    f(*m);
    from = m->end > m->begin ? m->end : m->end + 1;
  }
}

}  // namespace qor::query_shape
