// The commands of search_index::Module.
#include "search_index/module.h"

#include "commands/glob.h"
#include "commands/grep.h"

namespace qor::search_index {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("grep", commands::grep::handle);
  table.add_plain("glob", commands::glob::handle);
}

}  // namespace qor::search_index
