// Pattern compilation: the text an agent searches for becomes a plain substring search when it
// holds no expression syntax, else a linear-time regular expression. Constructs the engine lacks
// (look-around, back-references, possessive quantifiers, atomic groups) are refused by name
// before compiling, so the agent learns what to rewrite.
//
// The dialect's `\d \w \s` (and their negations) are Unicode-aware; the engine's are ASCII, so
// they are rewritten into Unicode property classes before compiling. `\b` keeps the engine's
// ASCII meaning: a Unicode word boundary needs look-around, which the engine does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "lexical/records.h"

namespace qor::lexical {

struct CompileOptions {
  std::uint64_t size_limit = 10485760;  // longest accepted pattern, in bytes; also the compiled size
  bool literal = false;                 // metacharacters match themselves; no syntax check
  bool case_insensitive = false;
  bool multi_line = true;  // "^" and "$" at every line
};

struct PatternInvalid {
  std::string message;
  std::string pattern;  // as passed
};
struct PatternUnsupported {
  std::string feature;
  std::string pattern;
};
using GrepPatternError = std::variant<PatternInvalid, PatternUnsupported>;

// The expression handed to the engine for `source`: the Unicode-aware classes rewritten.
std::string translate_unicode_classes(std::string_view source);

// The engine's complaint about `compiled`, which was built from `pattern`: it names the expression
// it was given, so the flags and translations put around the pattern are shown as it was written.
std::string engine_fault(const re2::RE2& re, std::string_view compiled, std::string_view pattern);

tl::expected<CompiledPattern, GrepPatternError> compile_pattern(std::string_view pattern,
                                                                const CompileOptions& options);

}  // namespace qor::lexical
