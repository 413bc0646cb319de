// The symbol move's command: move_symbol.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::move_symbol {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "move_symbol"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::move_symbol
