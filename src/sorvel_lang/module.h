// Structural search's commands: ast_search and ast_replace.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::sorvel_lang {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "structural_search"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::sorvel_lang
