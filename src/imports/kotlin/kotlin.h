// The import handler of Kotlin files: every import header anywhere in the tree, each one path
// with either a wildcard or an optional alias. kotlin, java and javax packages are Stdlib,
// everything else External; Kotlin has no Internal group.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::kotlin {

// Walks with a cursor, so any depth of nesting is safe.
ImportBlock parse_kotlin_imports(std::string_view source, const parser::Tree& tree);
// "import path.*" for a wildcard (the modifier "wildcard", the default import "*" or a path ending
// in ".*"), else "import path[ as alias]" with the alias, or else a default import, as the alias.
std::string generate_kotlin_import_line(const ImportSpec& spec);
ImportGroup kotlin_group(std::string_view module_path);
// Where a header or import node's last token ends: the grammar's automatic semicolon may take in
// the line end and the comments below it.
std::size_t code_end(TSNode node);

}  // namespace qor::imports::kotlin

namespace qor::imports {
using KotlinImportHandler =
    FunctionImportHandler<kotlin::parse_kotlin_imports, kotlin::generate_kotlin_import_line, kotlin::kotlin_group>;
}  // namespace qor::imports
