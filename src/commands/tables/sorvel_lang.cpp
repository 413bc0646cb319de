// The commands of sorvel_lang::Module.
#include "sorvel_lang/module.h"

#include "commands/ast_replace.h"
#include "commands/ast_search.h"

namespace qor::sorvel_lang {

void Module::register_commands(module::CommandTable& table) const {
  // Both commands list the same two path keys, paths and globs, so a search and a replace that
  // name the same files are treated alike by the table; keep the two lists in step.
  table.add<commands::ast_search::AstSearchParams>("ast_search", {.path_keys = {"paths", "globs"}},
                                                   commands::ast_search::read_ast_search_params,
                                                   commands::ast_search::handle);
  table.add<commands::ast_replace::AstReplaceParams>("ast_replace", {.path_keys = {"paths", "globs"}},
                                                     commands::ast_replace::read_ast_replace_params,
                                                     commands::ast_replace::handle);
}

}  // namespace qor::sorvel_lang
