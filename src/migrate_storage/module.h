// The storage migration's module: configure sweeps the staging leftovers an interrupted migration
// of this harness left in the storage root. Main thread only.
#pragma once

#include "module/module.h"

namespace qor::migrate_storage {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "migrate_storage"; }
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
};

}  // namespace qor::migrate_storage
