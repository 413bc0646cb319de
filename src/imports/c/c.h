// The import handler of C and C++ files: the `#include` directives directly at the file's top
// level, or directly inside the file's include guard, are its imports (those inside other
// conditional blocks are not).
// An angle-bracket include is a "system" include in the Stdlib group, a quoted one a "local"
// include in the External group; every include binds nothing, so each is a SideEffect import and
// source order is kept within a group. Asked for the group of a bare path, the handler answers
// Stdlib: a path alone does not say which delimiters it will get.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::c {

ImportBlock parse_c_includes(std::string_view source, const parser::Tree& tree);
// `#include "path"` when the kind (the request's import_kind, else its default_import) is exactly
// "local", else `#include <path>`; the path is written unchanged.
// The `#define` of the include guard that wraps the file (`#ifndef X` whose first directive is
// `#define X`, standing first among the top-level nodes other than comments); none without one.
std::optional<TSNode> include_guard_define(std::string_view source, const parser::Tree& tree);
std::string generate_c_include_line(const ImportSpec& spec);
ImportGroup c_group(std::string_view module_path);

// The node's trimmed text without its `open` and `close` delimiters, trimmed again; none when the
// delimiters are missing or nothing is left between them.
std::optional<std::string> delimited_text(std::string_view source, TSNode node, char open, char close);

}  // namespace qor::imports::c

namespace qor::imports {
using CImportHandler = FunctionImportHandler<c::parse_c_includes, c::generate_c_include_line, c::c_group>;
}  // namespace qor::imports
