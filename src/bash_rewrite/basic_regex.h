// The pattern of a shell grep line is a basic regular expression: "\|", "\(", "\{" are the
// operators and "|", "(", "{" plain characters, the reverse of the dialect the grep tool reads.
// This turns one into the other, reading it as GNU grep does; whatever it cannot carry over
// exactly (a back-reference, an unknown escape, an operator with nothing to act on, a word
// boundary whose side it cannot pin down) gives nothing, and the line goes to the shell.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::bash_rewrite {

struct TranslatedRegex {
  std::string pattern;
  // Every alternative begins and ends with a plain ASCII word character that nothing makes
  // optional: only then do "\b" on both sides ask what grep -w asks, that the match is neither
  // preceded nor followed by a word character.
  bool word_edges = false;
};

// The grep tool's expression for the basic regular expression `bre`, or nothing.
//
// Read as GNU grep reads it: "\|" alternation, "\(" "\)" groups, "\{m,n\}" intervals ("\{,n\}"
// too), "\+" and "\?"; "\<" and "\>" word edges; "\w \W \s \S \b \B"; "*" is a plain character at
// the start of the expression, of a group or of an alternative, and after a leading "^"; "^" is an
// anchor only there, "$" only at the end of the expression, of a group or of an alternative.
// Bracket expressions keep their POSIX reading: a backslash inside one is a plain character.
std::optional<TranslatedRegex> translate_basic_regex(std::string_view bre);

}  // namespace qor::bash_rewrite
