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

// Every entry lists "file" as its only path key. A command added here that takes a second path has
// to list that key too, or a NUL in it would not be refused by this option.
void Module::register_commands(module::CommandTable& table) const {
  // Each Params in this table is a different type despite the shared name, so the namespace in the
  // template argument must match that of the reader and the handler.
  table.add<commands::inline_symbol::Params>("inline_symbol", {.path_keys = {"file"}},
                                             commands::inline_symbol::read_params, commands::inline_symbol::handle);
  table.add<commands::extract_function::Params>("extract_function", {.path_keys = {"file"}},
                                                commands::extract_function::read_params,
                                                commands::extract_function::handle);
  table.add<commands::wrap_try_catch::Params>("wrap_try_catch", {.path_keys = {"file"}},
                                              commands::wrap_try_catch::read_params, commands::wrap_try_catch::handle);
  table.add<commands::add_member::Params>("add_member", {.path_keys = {"file"}}, commands::add_member::read_params,
                                          commands::add_member::handle);
  // The string is the name requests use, while the C++ namespace only happens to match it;
  // renaming the namespace must leave the string alone.
  table.add<commands::add_derive::Params>("add_derive", {.path_keys = {"file"}}, commands::add_derive::read_params,
                                          commands::add_derive::handle);
  table.add<commands::add_decorator::Params>("add_decorator", {.path_keys = {"file"}},
                                             commands::add_decorator::read_params, commands::add_decorator::handle);
  table.add<commands::add_struct_tags::Params>("add_struct_tags", {.path_keys = {"file"}},
                                               commands::add_struct_tags::read_params,
                                               commands::add_struct_tags::handle);
}

}  // namespace qor::extract
