// The import handler of Perl files: top-level `use`, `no` and `require` statements that name a
// module (`require "file.pl";` names a file and is no import), with `use parent ...` and
// `use constant ...` under the modules "parent" and "constant". Statements inside blocks or subs
// are not imports. The keyword and the argument text (`qw(floor ceil)`) are kept in the detail
// and, packed as "perl:" + keyword length + ":" + keyword + arguments, in `default_import`, from
// which the printer rebuilds the statement. Every module is External.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::perl {

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree);
// Reads `module`, `default_import`, `import_kind` and `modifiers` (the argument text) only.
std::string generate_import_line(const ImportSpec& spec);
ImportGroup perl_group(std::string_view module_path);

// The statement of `statement` whose module is `module_node`; absent for an empty module.
std::optional<ImportStatement> build_statement(std::string_view source, TSNode statement, TSNode module_node,
                                               std::string_view keyword);

using PerlImportHandler = FunctionImportHandler<parse_imports, generate_import_line, perl_group>;

}  // namespace qor::imports::perl
