// A small model of one bash word, read from its syntax node: the bytes bash takes literally
// (after quote removal and escapes, each marked quoted or not, since only unquoted bytes glob,
// split, expand braces and start a tilde prefix), the plain parameters ($NAME, ${NAME}), and the
// parts only run time knows (substitutions, other expansions, $'…' strings).
//
// Pure; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::bash_permissions::word {

struct Piece {
  enum class Kind : std::uint8_t {
    Literal,    // `text` is bytes after quote removal
    Parameter,  // `text` is the parameter's name
    Unknown,    // a value only run time knows
    Pipe,       // a process substitution: a /dev/fd path of a pipe, no file of the user's
    Component,  // a substitution printing one plain name: no "/", blank or pattern, not "." or ".."
  };
  Kind kind = Kind::Literal;
  std::string text;
  bool quoted = false;  // inside quotes or escaped

  bool operator==(const Piece&) const = default;
};

struct Word {
  std::vector<Piece> pieces;

  // The bytes after quote removal when the word is literal throughout.
  bool is_literal() const;
  std::string literal_text() const;
};

// Whether a node of this kind stands where bash reads a word (a command name or argument, a
// redirect target, an assignment's value).
bool is_word_kind(std::string_view kind);

// The model of a word node cut from `source`.
Word read_word(TSNode node, std::string_view source);

}  // namespace qor::bash_permissions::word
