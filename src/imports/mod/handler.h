// ImportHandler: what one language family knows about its imports. One stateless instance per
// handler lives for the whole run; every operation may be called from any thread and none fails
// (statements a handler does not recognise are skipped).
#pragma once

#include <string>
#include <string_view>

#include "imports/mod/model.h"
#include "parser/file_parser.h"

namespace qor::imports {

class ImportHandler {
 public:
  virtual ~ImportHandler() = default;
  // The imports of `source`, whose syntax tree (in the handler's grammar) is `tree`.
  virtual ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) const = 0;
  // One import in the language's syntax, without a line end.
  virtual std::string generate_import_line(const ImportSpec& spec) const = 0;
  virtual ImportGroup classify_group(std::string_view module_path) const = 0;
};

}  // namespace qor::imports
