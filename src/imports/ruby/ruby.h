// The import handler of Ruby files: top-level `require`, `require_relative` and `load` calls whose
// first argument is a plain string literal. Calls with a receiver, inside methods, classes,
// conditionals or blocks, or with an interpolated or computed argument are not imports. The
// method and the quote character are kept in the detail and, packed as "method" or
// "method|double", in `default_import`, so that the printer can write the call back as it was.
// Every module is External.
#pragma once

#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::ruby {

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree);
// Reads `module`, `default_import`, `import_kind` and `modifiers` ("quote:single"/"quote:double").
std::string generate_import_line(const ImportSpec& spec);
ImportGroup ruby_group(std::string_view module_path);

using RubyImportHandler = FunctionImportHandler<parse_imports, generate_import_line, ruby_group>;

}  // namespace qor::imports::ruby
