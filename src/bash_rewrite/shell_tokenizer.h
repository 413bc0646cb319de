// The rewrite rules' tokenizer: the words bash would pass to the command of one simple command
// line, its one ">>" append target and its one "<<" heredoc body, read without running anything.
// A rule answers as if bash had run the line, so every line accepted here must give bash's words,
// target and body byte for byte; everything else is refused (no result), and a refused line goes to
// the shell unchanged.
//
// Understood: words split at spaces and tabs; single quotes; double quotes; backslash escapes
// (inside double quotes a backslash is removed only before $, backquote, double quote and
// backslash, as bash does); "$" where bash leaves it as it is ($%, a final $); one ">>" target, last
// on the line; one "<<" heredoc after it, whose delimiter is a plain word and whose body bash would
// not expand; blank lines before the command and after it (or after the heredoc's terminator).
//
// Refused, each because bash gives it a meaning these words cannot carry:
// - ; | & < ( ) and backquote: command lists, pipes, background jobs, other redirections,
//   subshells, command substitution;
// - an unquoted line feed between words (a second command) and backslash-line feed (a line
//   continuation: bash removes both, anywhere); a backslash that ends the text, which bash keeps
//   or drops depending on the lines before it;
// - "$" before a letter, digit, "_", "(", "{", "[", a quote or one of ?!#$*@- : parameters,
//   arithmetic, $'...' and $"..." (the same inside double quotes);
// - unquoted * ? [ (globs) and { (brace expansion); "~" that starts a word or follows "=" or ":"
//   (tilde expansion);
// - "#" that starts a word: a comment, so what follows is never run (`echo hi # c >> f`);
// - ">>" right after a digit (`2>>err` appends standard error), any other ">", a second ">>", and
//   anything but blanks after the target other than the heredoc;
// - a quoted empty word (`ls ''` passes an empty argument, which no rule expects);
// - white space other than space, tab and line feed outside quotes: bash takes it (U+00A0, a
//   carriage return...) as part of a word where a reader sees a blank;
// - a heredoc whose delimiter is quoted or escaped, or is "<<-", or holds any character a plain
//   word may not; text after the delimiter on its line (`<< EOF && rm x` runs rm); a body holding
//   "$", backquote or backslash (bash expands them); a missing terminator line, one followed by
//   anything but blank lines, and a later body line that only starts with the delimiter ("EOF ");
//   a heredoc without an append target;
// - a NUL character: a command argument cannot hold one, so bash would see a shorter line.
//
// The input is valid UTF-8. Pure: byte offsets, no state, allocation only for the result; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::bash_rewrite::shell_tokenizer {

struct TokenizedCommand {
  // The words after quote removal; never empty, no word empty.
  std::vector<std::string> args;
  // The heredoc body as bash feeds it: every line up to the terminator, each with its line feed.
  // Set only together with `append_target`.
  std::optional<std::string> heredoc;
  // The word after ">>", quotes removed.
  std::optional<std::string> append_target;

  bool operator==(const TokenizedCommand&) const = default;
};

// The words, append target and heredoc body of `command`, or nothing when bash could read it
// differently or it is more than one simple command with at most one append and one heredoc.
std::optional<TokenizedCommand> tokenize(std::string_view command);

// Reads one word at `pos` after skipping blanks, with the quoting and refusals of the words of
// tokenize; it ends before an unquoted blank, ">" or "<", or at the end, where `pos` is left.
// Nothing when the word is empty or refused.
std::optional<std::string> read_word(std::string_view text, std::size_t& pos);

// Ends the word being built: moves it into `args` unless it is empty, and leaves it empty.
void push_word(std::string& word, std::vector<std::string>& args);

// Whether anything but spaces, tabs and line feeds remains in `rest`: the only white space bash
// skips between commands.
bool has_non_whitespace(std::string_view rest);

}  // namespace qor::bash_rewrite::shell_tokenizer
