// The reading tools' module: read, outline, zoom and git_conflicts, and the URL cache they fetch
// pages into, which configure sweeps (expired entries, leftovers of interrupted writes).
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::reading {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "reading"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
};

}  // namespace qor::reading
