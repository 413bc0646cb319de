// The symbol cache's module: the cache every parse shares (a facility of the context, lent to
// every step) is emptied for a new project, forgets the files that changed, and reports itself in
// the status.
//
// Threading: main thread only; the cache itself is shared with the pre-warm threads under its own
// lock.
#pragma once

#include "module/module.h"

namespace qor::parser {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "parser"; }
  // A new generation, so a pre-warm of the previous project never fills the cache again.
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;
};

}  // namespace qor::parser
