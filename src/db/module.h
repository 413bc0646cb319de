// The state database's commands: db_get_state, db_set_state, db_get_host_state and db_set_host_state. The database itself is a facility of the context, opened by configure.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::db {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "db"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::db
