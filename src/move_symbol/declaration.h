// The declaration surgery of a symbol move: where the moved declaration starts and ends in the
// source (its `export` included), the text the destination receives, and the source's and the
// destination's texts with the declaration cut out or appended.
//
// Pure functions of texts, except that `cut_declaration` parses the source with a parser of its
// own. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "parser/languages.h"
#include "parser/symbol.h"
#include "support/error.h"

namespace qor::move_symbol {

// The TypeScript, TSX and JavaScript files a move reads and writes.
bool is_script(std::optional<parser::LangId> lang);

// The declaration of the symbol as it leaves the source.
struct CutDeclaration {
  std::size_t start = 0;   // in the source, its `export` (or `export default`) included
  std::size_t end = 0;
  bool is_default = false;     // the declaration is `export default ...`
  std::string moved;           // the declaration as the destination holds it
  std::string source_without;  // the source's text without it
};

// Why a declaration cannot be moved: `reason`, for the command to answer as an invalid request,
// or, when set, an error of its own (a cut that does not fit the text).
struct CutRefusal {
  std::string reason;
  std::optional<error::QorError> error;
};

// Cuts the declaration of `target` (found in `source_text` under the name `name`) out of the
// source. Refuses a range off UTF-8 boundaries and a variable statement that binds further names.
tl::expected<CutDeclaration, CutRefusal> cut_declaration(std::string_view source_text, parser::LangId lang,
                                                         const parser::Symbol& target, std::string_view name);

// The offset of the `export` (or `export default`) that the declaration starting at `start`
// belongs to, looking back at most 200 bytes; none when the declaration does not follow one.
std::optional<std::size_t> find_export_keyword(std::string_view text, std::size_t start);

// The declaration as the destination holds it: trimmed; when `keyword` is given (the offset, in the
// untrimmed declaration, of the keyword of a declaration that is not exported), "export " goes
// right before it, after any doc comment or decorator.
std::string destination_text(std::string_view declaration, std::optional<std::size_t> keyword);

// `text` without [start, end), taking the line's indentation when nothing else precedes the
// declaration on its line, the rest of its last line and one blank line after it.
tl::expected<std::string, error::QorError> remove_declaration(std::string_view text, std::size_t start,
                                                              std::size_t end);

// The destination's text with the declaration appended after one blank line.
std::string append_declaration(std::string_view existing, std::string_view declaration);

}  // namespace qor::move_symbol
