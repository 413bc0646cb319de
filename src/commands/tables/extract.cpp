// The commands of extract::Module.
#include "extract/module.h"

#include "commands/add_decorator.h"
#include "commands/add_derive.h"
#include "commands/add_member.h"
#include "commands/add_struct_tags.h"
#include "commands/extract_function.h"
#include "commands/inline_symbol.h"
#include "commands/wrap_try_catch.h"

namespace qor::extract {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("inline_symbol", commands::inline_symbol::handle);
  table.add_plain("extract_function", commands::extract_function::handle);
  table.add_plain("wrap_try_catch", commands::wrap_try_catch::handle);
  table.add_plain("add_member", commands::add_member::handle);
  table.add_plain("add_derive", commands::add_derive::handle);
  table.add_plain("add_decorator", commands::add_decorator::handle);
  table.add_plain("add_struct_tags", commands::add_struct_tags::handle);
}

}  // namespace qor::extract
