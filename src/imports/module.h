// The import commands: add_import, remove_import and organize_imports.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::imports {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "imports"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::imports
