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

// A handler made of the three free functions of a language family.
template <ImportBlock (*Parse)(std::string_view, const parser::Tree&), std::string (*Generate)(const ImportSpec&),
          ImportGroup (*Classify)(std::string_view)>
class FunctionImportHandler final : public ImportHandler {
 public:
  ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) const override {
    return Parse(source, tree);
  }
  std::string generate_import_line(const ImportSpec& spec) const override { return Generate(spec); }
  ImportGroup classify_group(std::string_view module_path) const override { return Classify(module_path); }
};

}  // namespace qor::imports
