// The import handler of Python files: top-level `import m` and `from m import ...` statements
// (not `from __future__ import ...`, not imports nested in functions, classes or conditionals),
// grouped by a fixed list of standard-library modules, with relative imports Internal.
#pragma once

#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports {

ImportBlock parse_python_imports(std::string_view source, const parser::Tree& tree);
// Reads `module` and `names` only: "import m", or "from m import a, b" with the names in byte order.
std::string generate_python_import_line(const ImportSpec& spec);
ImportGroup python_group(std::string_view module_path);

using PythonImportHandler = FunctionImportHandler<parse_python_imports, generate_python_import_line, python_group>;

}  // namespace qor::imports
