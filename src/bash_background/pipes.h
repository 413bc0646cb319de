// Pipe-mode tasks: the command runs in a second instance of the user's shell under a small
// wrapper that writes its exit status into the exit marker when it ends. Its standard output and
// error are the capture files themselves, so nothing sits between the command and its files and
// no thread of ours reads them. The child leads its own session with no parent-death signal: it
// keeps running when the bridge exits, and a later bridge learns its outcome from the marker.
//
// Threading: `spawn_pipes_child` runs on the main thread; `resolve_shell` may be called from any.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bash_background/persistence.h"

namespace qor::bash_background {

// The script after "-c": $0 is the shell, $1 the command, $2 the exit marker. The status goes to
// a temporary sibling first and is renamed over the marker, so a reader sees all of it or nothing.
inline constexpr std::string_view kExitWrapper =
    R"("$0" -c "$1"; code=$?; printf "%s" "$code" > "$2.tmp.$$"; mv -f "$2.tmp.$$" "$2")";

// The shell of pipe-mode tasks, chosen once per process: $BASH when set, not empty and naming
// something that exists; else bash, then zsh, on the PATH; else /bin/sh.
const std::filesystem::path& resolve_shell();
// The same choice made now, from the environment as it is (for tests).
std::filesystem::path choose_shell();

// Starts `command` in `workdir` with `env` added to our environment, its output into the
// capture files of `paths` (which the caller created empty; they are not emptied again) and its
// status into `paths.exit`. The child's id, which
// is also its process group; or the failure's text.
tl::expected<pid_t, std::string> spawn_pipes_child(const std::string& command, const std::filesystem::path& workdir,
                                                   const TaskPaths& paths,
                                                   const std::map<std::string, std::string>& env);

}  // namespace qor::bash_background
