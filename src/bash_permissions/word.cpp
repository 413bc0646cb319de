/*
 * Turns one syntax node of a bash line into a list of pieces, keeping the bytes bash takes
 * literally apart from the parts whose value the source text does not show. read_word hands the
 * node to read_into, which picks a reader by the node's kind; strings, concatenations and
 * substitutions of one plain command come back to read_into for their parts, so the pieces land in
 * one Word in source order. A form with no reader becomes an Unknown piece rather than vanishing.
 * The calls share no state: the word being built and the source are passed down.
 */
#include "bash_permissions/word.h"

#include <cstring>

#include "bash_permissions/programs.h"

namespace qor::bash_permissions::word {
namespace {

// Gives empty text for an empty node or one that ends past the source, since substr would throw on
// a start beyond the end.
std::string_view node_text(TSNode node, std::string_view source) {
  const std::uint32_t from = ts_node_start_byte(node);
  const std::uint32_t to = ts_node_end_byte(node);
  if (from >= to || to > source.size()) return {};
  return source.substr(from, to - from);
}

bool kind_is(TSNode node, const char* kind) { return std::strcmp(ts_node_type(node), kind) == 0; }

// Joins bytes onto the last piece only when both are literal with the same quoting: abc is one
// piece, a'b'c is three. Merging across the mark would lose which bytes may still glob or split.
void add_literal(Word& word, std::string_view bytes, bool quoted) {
  if (bytes.empty()) return;
  if (!word.pieces.empty()) {
    Piece& last = word.pieces.back();
    if (last.kind == Piece::Kind::Literal && last.quoted == quoted) {
      last.text.append(bytes);
      return;
    }
  }
  word.pieces.push_back({Piece::Kind::Literal, std::string(bytes), quoted});
}

void add_char(Word& word, char c, bool quoted) { add_literal(word, std::string_view(&c, 1), quoted); }

// Outside quotes a backslash quotes the next byte, and a backslash before a newline joins lines.
void read_unquoted(Word& word, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last byte has nothing to quote and stays as itself. For a\*b the
    // pieces are a unquoted, * quoted, b unquoted, so the star is no pattern.
    if (text[i] != '\\' || i + 1 == text.size()) {
      add_char(word, text[i], false);
    } else if (text[++i] != '\n') {
      add_char(word, text[i], true);
    }
  }
}

// Inside double quotes a backslash escapes only $ ` " \ and the newline.
void read_double_quoted(Word& word, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && std::strchr("$`\"\\\n", text[i + 1]) != nullptr) {
      if (text[++i] != '\n') add_char(word, text[i], true);
    } else {
      add_char(word, c, true);
    }
  }
}

// Declared early because read_substitution and read_string call it and it calls them.
void read_into(Word& word, TSNode node, std::string_view source, bool quoted);

// Looks at named children only, so the quote marks of a string do not count; an expansion or a
// nested substitution makes it false.
bool plain_inside(TSNode node) {
  for (std::uint32_t i = 0, n = ts_node_named_child_count(node); i < n; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    if (!kind_is(child, "word") && !kind_is(child, "string_content")) return false;
  }
  return true;
}

// $(pwd) is the working directory as $PWD names it; $(date +%Y) and its kin print one plain name.
// Any other substitution is a run-time value.
Piece read_substitution(TSNode node, std::string_view source, bool quoted) {
  const Piece unknown{Piece::Kind::Unknown, {}, quoted};
  TSNode command{};
  for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (!ts_node_is_named(child)) continue;
    // A second named child, as in $(a; b), or a first one that is no simple command, such as a
    // pipeline, ends in Unknown.
    if (!ts_node_is_null(command) || !kind_is(child, "command")) return unknown;
    command = child;
  }
  if (ts_node_is_null(command)) return unknown;
  std::vector<std::string> words;
  for (std::uint32_t i = 0, n = ts_node_child_count(command); i < n; ++i) {
    const TSNode child = ts_node_child(command, i);
    // Plain words only: nothing in them runs, and reading them goes no deeper.
    const bool plain = kind_is(child, "word") || kind_is(child, "raw_string") ||
                       ((kind_is(child, "command_name") || kind_is(child, "string")) && plain_inside(child));
    if (!plain) return unknown;
    Word w;
    read_into(w, child, source, false);
    if (!w.is_literal()) return unknown;
    words.push_back(w.literal_text());
  }
  if (words.empty()) return unknown;
  const std::string name = words.front();
  words.erase(words.begin());
  // pwd -P does not take this branch: it prints the path with links resolved, which can differ
  // from $PWD.
  if (name == "pwd" && (words.empty() || (words.size() == 1 && words[0] == "-L"))) {
    return {Piece::Kind::Parameter, "PWD", quoted};
  }
  if (programs::prints_one_component(name, words)) return {Piece::Kind::Component, {}, quoted};
  return unknown;
}

// $NAME, or ${NAME} with nothing else between the braces, is the parameter; any other expansion
// (defaults, lengths, slices, special parameters) is a run-time value.
void read_expansion(Word& word, TSNode node, std::string_view source, bool quoted) {
  const bool simple = kind_is(node, "simple_expansion");
  // The children are "$" and the name, or "${", the name and "}", so the name is at index 1 in
  // both. ${HOME:-x} has more children and falls through to Unknown.
  const std::uint32_t expected = simple ? 2 : 3;
  if (ts_node_child_count(node) == expected) {
    const TSNode name = ts_node_child(node, 1);
    if (kind_is(name, "variable_name")) {
      word.pieces.push_back({Piece::Kind::Parameter, std::string(node_text(name, source)), quoted});
      return;
    }
  }
  word.pieces.push_back({Piece::Kind::Unknown, {}, quoted});
}

// The grammar lets the node after a stretch of quoted text begin with the blanks before it: those
// blanks are part of the string.
std::uint32_t content_start(TSNode child, std::string_view source) {
  std::uint32_t at = ts_node_start_byte(child);
  const std::uint32_t end = ts_node_end_byte(child);
  // Text nodes keep their leading blanks, because read_string takes their text whole.
  if (kind_is(child, "string_content")) return at;
  while (at < end && at < source.size() && (source[at] == ' ' || source[at] == '\t' || source[at] == '\n')) ++at;
  return at;
}

// Walks the children with pos at the end of what has been read, and reads any bytes between pos
// and the next child as quoted text. In "$a $b" the blank may belong to no text node; without this
// step the two values would run together.
void read_string(Word& word, TSNode node, std::string_view source) {
  const std::uint32_t count = ts_node_child_count(node);
  std::uint32_t pos = ts_node_start_byte(node) + 1;  // past the opening quote
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    const bool closing = i + 1 == count && kind_is(child, "\"");
    if (i == 0 && kind_is(child, "\"")) continue;
    const std::uint32_t start = closing ? ts_node_start_byte(child) : content_start(child, source);
    if (start > pos && start <= source.size()) read_double_quoted(word, source.substr(pos, start - pos));
    if (closing) return;
    if (kind_is(child, "string_content")) {
      read_double_quoted(word, node_text(child, source));
    } else if (!ts_node_is_named(child)) {
      // An unnamed child, such as a lone "$", is plain text of the string.
      read_double_quoted(word, source.substr(start, ts_node_end_byte(child) - start));
    } else {
      read_into(word, child, source, true);
    }
    pos = std::max(pos, ts_node_end_byte(child));
  }
}

void read_into(Word& word, TSNode node, std::string_view source, bool quoted) {
  const char* kind = ts_node_type(node);
  if (std::strcmp(kind, "word") == 0 || std::strcmp(kind, "number") == 0) {
    read_unquoted(word, node_text(node, source));
  } else if (std::strcmp(kind, "raw_string") == 0) {
    const std::string_view text = node_text(node, source);
    // Nothing is an escape between single quotes, so cutting one byte off each end gives the exact
    // text.
    if (text.size() >= 2) add_literal(word, text.substr(1, text.size() - 2), true);
  } else if (std::strcmp(kind, "string") == 0) {
    const std::size_t before = word.pieces.size();
    read_string(word, node, source);
    // "" is an empty word of its own, not nothing.
    if (word.pieces.size() == before) word.pieces.push_back({Piece::Kind::Literal, {}, true});
  } else if (std::strcmp(kind, "simple_expansion") == 0 || std::strcmp(kind, "expansion") == 0) {
    read_expansion(word, node, source, quoted);
  } else if (std::strcmp(kind, "concatenation") == 0 || std::strcmp(kind, "command_name") == 0) {
    // For src/"$X".txt the parts add a literal src/, a quoted parameter X and a literal .txt, in
    // that order.
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      read_into(word, ts_node_child(node, i), source, quoted);
    }
  } else if (std::strcmp(kind, "process_substitution") == 0) {
    word.pieces.push_back({Piece::Kind::Pipe, {}, quoted});
  } else if (std::strcmp(kind, "command_substitution") == 0) {
    word.pieces.push_back(read_substitution(node, source, quoted));
  } else {
    // Substitutions, arithmetic, $'…', $"…", brace sequences and whatever else the grammar adds.
    word.pieces.push_back({Piece::Kind::Unknown, {}, quoted});
  }
}

}  // namespace

// True for a word without pieces as well.
bool Word::is_literal() const {
  for (const Piece& p : pieces) {
    if (p.kind != Piece::Kind::Literal) return false;
  }
  return true;
}

// Joins the text of every piece whatever its kind, so $HOME would give the bytes HOME; call
// is_literal first.
std::string Word::literal_text() const {
  std::string out;
  for (const Piece& p : pieces) out += p.text;
  return out;
}

// Wider than what read_into can read: arithmetic, $'…' strings and brace expressions count as
// words here but become Unknown pieces there.
bool is_word_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "word",          "number",       "string",          "raw_string",         "concatenation",
      "simple_expansion", "expansion", "command_substitution", "process_substitution",
      "arithmetic_expansion", "ansi_c_string", "translated_string", "brace_expression", "command_name"};
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

Word read_word(TSNode node, std::string_view source) {
  Word word;
  read_into(word, node, source, false);
  return word;
}

}  // namespace qor::bash_permissions::word
