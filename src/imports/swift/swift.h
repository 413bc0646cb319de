// The import handler of Swift files: every `import` declaration at any depth (inside `#if`
// blocks too, which the grammar keeps as sibling directives), with its attributes (`@testable`)
// and kind keyword (`struct`, `func`...). The model has no ImportSpec field for those two, so they
// also travel packed in `default_import` as a marker the printer reads back. Modules of Apple's
// platform and the standard library are Stdlib, every other module External.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::swift {

// Opens the marker: "__qor_swift_import:" + attributes joined with "," + "|" + kind keyword.
inline constexpr std::string_view kSwiftImportMarker = "__qor_swift_import:";

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree);
// Appends the statement of every import declaration at or below `node`, in document order.
void collect_import_declarations(std::string_view source, TSNode node, std::vector<ImportStatement>& out);
// Reads `module`, `modifiers` (attributes), `import_kind` and the marker in `default_import`.
std::string generate_import_line(const ImportSpec& spec);
// By the path's first segment, case-sensitively.
ImportGroup swift_group(std::string_view module_path);

using SwiftImportHandler = FunctionImportHandler<parse_imports, generate_import_line, swift_group>;

}  // namespace qor::imports::swift
