// The import handlers of TypeScript, TSX and JavaScript (`EsImportHandler`), of a Vue component's
// script (`VueImportHandler`) and of Solidity (`SolidityImportHandler`). They share the group rule
// (a path beginning with "." is Internal, everything else External) and, ES and Vue, one printer.
// Only top-level `import` statements count: re-exports, `import x = require(...)` and imports
// nested in other nodes are not imports here.
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports {

ImportBlock parse_es_imports(std::string_view source, const parser::Tree& tree);
std::string generate_es_import_line(const ImportSpec& spec);
ImportGroup es_group(std::string_view module_path);

enum class VueScriptError { Missing, Ambiguous };
// The content of a Vue component's one script element, as a byte range of the Vue source: Missing
// without a script element, Ambiguous with several (a plain and a setup script count as two).
tl::expected<ByteRange, VueScriptError> vue_script_region(const parser::Tree& tree);
// The script's imports, parsed as TypeScript; offsets refer to the Vue source. Empty without one
// usable script.
ImportBlock parse_vue_imports(std::string_view source, const parser::Tree& tree);

ImportBlock parse_solidity_imports(std::string_view source, const parser::Tree& tree);
std::string generate_solidity_import_line(const ImportSpec& spec);

using EsImportHandler = FunctionImportHandler<parse_es_imports, generate_es_import_line, es_group>;
using VueImportHandler = FunctionImportHandler<parse_vue_imports, generate_es_import_line, es_group>;
using SolidityImportHandler = FunctionImportHandler<parse_solidity_imports, generate_solidity_import_line, es_group>;

}  // namespace qor::imports
