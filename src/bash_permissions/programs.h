// What the permission scan knows of programs by name: which run code it cannot read, which take
// text rather than paths, which can leave links behind, and how interpreters read their options.
// Arguments come as their literal text after quote removal, or none when only run time knows them.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::bash_permissions::programs {

using Args = std::vector<std::optional<std::string>>;

enum class Kind {
  Other,        // any program: every word that reads as a path is judged
  Text,         // its words are never files (echo, test, sleep)
  Reader,       // reads the files it names and changes none
  Runner,       // runs another program or code text from its arguments, or code of its own
  Shell,        // sh, bash and kin
  Interpreter,  // python, perl, ruby, node, php, lua, tcl: a script, a module, or code text
  Awk,
};

// `name` is the program's last path component.
Kind kind_of(std::string_view name);

// Programs whose first operand is a pattern or program text, not a file (grep, sed, jq), and the
// options that give that text instead.
bool takes_text_first(std::string_view name);
bool is_text_option(std::string_view name, std::string_view option);

// How an interpreter (or a shell) is asked to run code.
enum class CodeFrom {
  Script,  // the operand at `script` is a file it runs; the words after it are the script's
  Module,  // an installed module (python -m)
  Prints,  // only prints (--version, --help)
  Unseen,  // code text, its input, an option the scan does not know
};
struct Verdict {
  CodeFrom from = CodeFrom::Unseen;
  std::size_t script = 0;
};
Verdict interpreter_verdict(std::string_view name, const Args& args, std::size_t from);
Verdict shell_verdict(const Args& args, std::size_t from);

// Whether awk's arguments may write files or run commands: output redirected or piped, system(),
// program files or options the scan does not know.
bool awk_may_write(const Args& args, std::size_t from);

// Whether a sed script writes files or runs commands of its own (w, W, e, s///w, s///e).
bool sed_script_writes(std::string_view script);

// Options or subcommands with which an otherwise plain program runs code the scan cannot read
// (make --eval, cmake -P, git -c, tar --to-command, …).
bool runs_code_by_option(std::string_view name, const Args& args, std::size_t from);

// Whether the program may leave symbolic links where it writes (git checkout, tar -x, cp -a, mv):
// paths written after it on the line may lead anywhere.
bool may_make_links(std::string_view name, const Args& args, std::size_t from);

// Bash builtins and the programs the scan knows by name: a function or alias of such a name
// changes what a later command runs.
bool is_known_command(std::string_view name);

// A variable that, once assigned, makes the shell or the programs it runs execute code from
// elsewhere (BASH_ENV, PATH, LD_PRELOAD, NODE_OPTIONS, …) or renames commands (BASH_CMDS).
bool steers_code(std::string_view name);

// A path whose reads and writes stay in the process or its terminal: /dev/null, /dev/stdin,
// /dev/fd/N and kin. `path` is absolute and clean.
bool is_harmless_device(std::string_view path);

// A path that names the reading process's own input: a script read there is code the scan never
// sees.
bool names_standard_input(std::string_view path);

// A command substitution whose output is one path component other than "." and "..", with no
// blank or pattern character: `name` and its literal `args`.
bool prints_one_component(std::string_view name, const std::vector<std::string>& args);

}  // namespace qor::bash_permissions::programs
