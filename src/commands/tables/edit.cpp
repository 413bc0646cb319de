// The commands of edit::Module.
#include "edit/module.h"

#include "commands/batch.h"
#include "commands/delete_file.h"
#include "commands/edit_match.h"
#include "commands/edit_symbol.h"
#include "commands/move_file.h"
#include "commands/write.h"

namespace qor::edit {

// The parameter types are mostly called Params but are distinct per namespace, so the template
// argument, the reader and the handler of an entry have to come from the same one.
void Module::register_commands(module::CommandTable& table) const {
  // Shares its namespace with shell_append below, yet has its own parameter type and reader, and
  // is not limited to in-process use.
  table.add<commands::edit_match::Params>("edit_match", {.path_keys = {"file"}}, commands::edit_match::read_params,
                                          commands::edit_match::handle);
  // The shell's ">>" for a rewritten bash line: the bytes and nothing else. Never a request's own
  // command.
  table.add<commands::edit_match::AppendParams>("shell_append", {.path_keys = {"file"}, .in_process_only = true},
                                                commands::edit_match::read_append_params,
                                                commands::edit_match::append_as_shell);
  table.add<commands::write::Params>("write", {.path_keys = {"file"}}, commands::write::read_params,
                                     commands::write::handle);
  table.add<commands::edit_symbol::Params>("edit_symbol", {.path_keys = {"file"}}, commands::edit_symbol::read_params,
                                           commands::edit_symbol::handle);
  table.add<commands::batch::Params>("batch", {.path_keys = {"file"}}, commands::batch::read_params,
                                     commands::batch::handle);
  // Both "file" and "files" are listed, so a NUL is refused whichever key the request uses.
  table.add<commands::delete_file::DeleteFileParams>("delete_file", {.path_keys = {"file", "files"}},
                                                     commands::delete_file::read_delete_file_params,
                                                     commands::delete_file::handle);
  // Both ends of the move are path keys. A C string ends at its first NUL, so "a.txt\0b" could be
  // judged as one name and used as "a.txt".
  table.add<commands::move_file::MoveFileParams>("move_file", {.path_keys = {"file", "destination"}},
                                                 commands::move_file::read_move_file_params,
                                                 commands::move_file::handle);
}

}  // namespace qor::edit
