// The import handler of Java files: the import declarations at the file's top level, each one
// path, optionally static and optionally a wildcard (the package or type before ".*" is the path).
// A declaration of a single unqualified name is not recorded. java and javax packages are Stdlib,
// everything else External; Java has no Internal group.
#pragma once

#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::java {

ImportBlock parse_java_imports(std::string_view source, const parser::Tree& tree);
// "import [static ]path[.*];" from the modifiers "static" and "wildcard" (or a default import of
// "*"); a static request with names
// gives one "import static path.name;" line per name, joined by line feeds.
std::string generate_java_import_line(const ImportSpec& spec);
ImportGroup java_group(std::string_view module_path);

}  // namespace qor::imports::java

namespace qor::imports {
using JavaImportHandler =
    FunctionImportHandler<java::parse_java_imports, java::generate_java_import_line, java::java_group>;
}  // namespace qor::imports
