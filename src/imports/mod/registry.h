// The import handler of each language, the lookups callers use instead of holding a handler, and
// the one way to read a file's imports. Languages whose handler has not been written answer
// "none": callers treat them as having no import management.
//
// Threading: everything here is stateless and may be called from any thread at once;
// `parse_file_imports` makes its own parser on each call and caches nothing.
#pragma once

#include <tl/expected.hpp>

#include <span>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"
#include "parser/file_parser.h"
#include "parser/languages.h"
#include "support/error.h"

namespace qor::imports {

// The handler of a language, or null when it has none.
const ImportHandler* handler_for_lang(parser::LangId lang);

// The handler's group; External for a language without handler.
ImportGroup classify_group_for_lang(parser::LangId lang, std::string_view module_path);
// The handler's line; empty for a language without handler.
std::string generate_import_line_for_lang(parser::LangId lang, const ImportSpec& spec);
// A spec of those fields alone (no modifiers, alias or import kind), printed as above.
std::string generate_import_line_from_parts(parser::LangId lang, std::string_view module,
                                            std::span<const std::string> names,
                                            std::optional<std::string_view> default_import,
                                            std::optional<std::string_view> namespace_, bool type_only);
// A spec of module, names and the type-only flag alone. Meant for TypeScript, Tsx, JavaScript,
// Python and Rust.
std::string generate_named_import_line(parser::LangId lang, std::string_view module,
                                       std::span<const std::string> names, bool type_only);

// A file read and parsed once, with its imports. The block's offsets index `source`.
struct FileImports {
  std::string source;
  parser::Tree tree;
  ImportBlock block;
};

// Reads `path` (UTF-8), parses it in `lang` with a fresh parser and collects its imports; a
// language without handler gives an empty block. Errors: file_not_found ("{path}: {reason}") for
// an unreadable or non-UTF-8 file, parse_error for a grammar the runtime refuses or no tree. A
// tree with syntax errors is not an error.
tl::expected<FileImports, error::QorError> parse_file_imports(std::string_view path, parser::LangId lang);

}  // namespace qor::imports
