// The import handler of Go files, and the operations on Go import declarations the commands need
// beside it. Each import spec is its own statement, alone after `import` or inside a
// parenthesised block; paths in back quotes are not collected. Go has no Internal group: a path
// whose first element holds a "." (a domain) is External, every other path Stdlib.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports {

ImportBlock parse_go_imports(std::string_view source, const parser::Tree& tree);
// One `import_spec` node; absent without a double-quoted, non-empty path.
std::optional<ImportStatement> parse_go_import_spec(std::string_view source, TSNode spec);
// Reads `module` and `default_import` (the package name): `import P "path"`.
std::string generate_go_import_line(const ImportSpec& spec);
ImportGroup go_group(std::string_view module_path);

// One spec as an insertion writes it: `import [P ]"path"` alone, or a tab and `[P ]"path"` inside a
// block.
std::string go_import_spec_line(std::string_view module, std::optional<std::string_view> alias, bool in_block);

// Whether an `import_declaration` node holds a parenthesised spec list.
bool go_has_spec_list(TSNode declaration);
// The whole range of the first top-level declaration with a spec list, keyword to ")".
std::optional<ByteRange> go_grouped_import_range(const parser::Tree& tree);
// From the first top-level import declaration's start to the last one's end.
std::optional<ByteRange> go_import_declarations_span(const parser::Tree& tree);
// Whether `offset` lies strictly inside a top-level declaration with a spec list.
bool go_offset_in_grouped_import(const parser::Tree& tree, std::size_t offset);

using GoImportHandler = FunctionImportHandler<parse_go_imports, generate_go_import_line, go_group>;

}  // namespace qor::imports
