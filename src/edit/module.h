// The edit engine's commands: edit_match, write, edit_symbol, batch, delete_file and move_file, each taking the one write road.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::edit {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "edit"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::edit
