// The commands of search_index::Module.
#include "search_index/module.h"

#include "commands/glob.h"
#include "commands/grep.h"

namespace qor::search_index {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::grep::GrepParams>("grep", {.path_keys = {"path"}}, commands::grep::read_grep_params,
                                        commands::grep::handle);
  // The pattern counts as a path key next to path, since a glob pattern can itself contain
  // directory parts.
  table.add<commands::glob::GlobParams>("glob", {.path_keys = {"pattern", "path"}}, commands::glob::read_glob_params,
                                        commands::glob::handle);
}

}  // namespace qor::search_index
