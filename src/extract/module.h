// The single-file refactorings: inline_symbol, extract_function, wrap_try_catch, add_member, add_derive, add_decorator and add_struct_tags.
//
// Threading: main thread only.
#pragma once

#include "module/module.h"

namespace qor::extract {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "extract"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
};

}  // namespace qor::extract
