// The checks an import edit passes before anything is computed, and the places where a file's
// first import may go. Everything here is keyed by language, so that a language whose handler
// registers later finds its rules (module-path refusals, header nodes, comment syntax) already in
// place. Pure functions over a file's text, tree and imports: nothing is read or written.
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imports/mod/model.h"
#include "parser/file_parser.h"
#include "parser/languages.h"

namespace qor::imports {

// "{cmd}: Vue import management requires exactly one <script> block; found multiple|none".
std::string vue_script_error_message(std::string_view command, bool several);

// The class of the text between two imports.
enum class GapKind : std::uint8_t { Blank = 0, Comments = 1, Code = 2 };
// An end before the start, or a bound off a character boundary, is Code.
GapKind classify_gap(std::string_view source, parser::LangId lang, std::size_t start, std::size_t end);

// Whether code (or an overlap) stands between two consecutive imports.
bool imports_span_multiple_regions(std::string_view source, parser::LangId lang,
                                   std::span<const ImportStatement> imports);

// PHP: whether a grouped use declaration covers `module` (equal to its prefix, or under it).
bool php_group_covers(std::string_view group_prefix, std::string_view module);
bool has_matching_grouped_use(std::span<const ImportStatement> imports, std::string_view module);

// Scala: whether the file's imports are written in Scala 2 syntax ("=>", "._" or a lone "_").
bool uses_scala2_syntax(std::span<const ImportStatement> imports);

// Why a module path is refused for the language ("filesystem paths are not allowed for this
// language", ...), or nothing.
std::optional<std::string_view> module_path_error(parser::LangId lang, std::string_view module);

// C and C++: `<h>` is a system include, `"h"` a local one; anything else is the path as sent.
struct IncludeSpec {
  std::string path;
  std::optional<std::string> kind;  // "system" or "local", implied by the delimiters
};
IncludeSpec split_include_spec(std::string_view module);
// The request's import_kind when given, else the implied kind.
std::optional<std::string> resolve_include_kind(const std::optional<std::string>& import_kind,
                                                const std::optional<std::string>& implied);

// The end of a "#!" first line (past its line feed), for the languages whose files may start with
// one; nothing otherwise.
std::optional<std::size_t> shebang_line_end(parser::LangId lang, std::string_view source);
// The end of the last node that must stay above the imports (package clause, directives, a
// docstring, `from __future__`...), comments passed over; nothing when there is none.
std::optional<std::size_t> header_end_offset(parser::LangId lang, std::string_view source, const parser::Tree& tree);
// Ruby, Swift, Lua and Perl: the end of the comments at the top of the file that belong to the
// file (a licence or module comment with a blank line below it, a shebang, Ruby's magic comments,
// a Lua module's doc comment); nothing when there are none.
std::optional<std::size_t> leading_comments_end(parser::LangId lang, std::string_view source,
                                                const parser::Tree& tree);
// Solidity: the end of a first "// SPDX-License-Identifier:" line.
std::optional<std::size_t> spdx_line_end(std::string_view source);

// Where the first import of a file without imports goes. `vue_script_start` is the start of the
// Vue script's content (Vue only).
InsertPosition first_import_position(parser::LangId lang, std::string_view source, const parser::Tree& tree,
                                     std::optional<std::size_t> vue_script_start);

// The start of what belongs to a statement above it: attributes written directly above a Rust
// `use` move and go with it. The statement's own start otherwise.
std::size_t statement_lead_start(parser::LangId lang, const parser::Tree& tree, const ImportStatement& st);

}  // namespace qor::imports
