// The import handler of Scala files, Scala 2 and Scala 3 alike: the import declarations directly at
// the file's top level (not those in a braced package body, an object, a class or a block).
// Wildcards ("_" or "*"), given imports, selectors in braces, renames ("=>" or " as ", both held
// as "C as D") and declarations of several paths are recognised; the printer writes Scala 3 unless
// the request carries the modifier "scala2". The java, javax and scala packages are Stdlib, everything
// else External; Scala has no Internal group.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::scala {

ImportBlock parse_scala_imports(std::string_view source, const parser::Tree& tree);
std::string generate_scala_import_line(const ImportSpec& spec);
ImportGroup scala_group(std::string_view module_path);

// The selectors of a `namespace_selectors` node, in source order; renames as "C as D".
std::vector<std::string> scala_selectors(std::string_view source, TSNode selectors);
// "C as D" for a rename node of C and D; one name alone when the node has one; none when a name
// is empty.
std::optional<std::string> scala_renamed_selector(std::string_view source, TSNode rename);
// The declaration's path between the `import` keyword's end and `child`, without trailing dots.
std::string_view scala_path_before(std::string_view source, TSNode keyword, TSNode child);
// The selectors a request's names print as, in the request's order; empty ones left out. With `scala2`,
// renames are written "C => D" and a wildcard "_"; without, renames are written "C as D".
std::vector<std::string> scala_output_selectors(const ImportSpec& spec, bool scala2);
// Whether a selector text is a rename ("=>" or " as ").
bool scala_has_rename(std::string_view selector);

}  // namespace qor::imports::scala

namespace qor::imports {
using ScalaImportHandler =
    FunctionImportHandler<scala::parse_scala_imports, scala::generate_scala_import_line, scala::scala_group>;
}  // namespace qor::imports
