/*
 * Starts a pipe-mode task by opening its two capture files, then launching the chosen shell on the
 * exit-status wrapper with those files as its output.
 */
#include "bash_background/pipes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/process.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

fs::path choose_shell() {
  if (const char* bash = std::getenv("BASH"); bash && *bash) {
    struct stat st;
    if (::stat(bash, &st) == 0) return bash;
  }
  if (auto found = process::find_executable_on_path("bash")) return *found;
  if (auto found = process::find_executable_on_path("zsh")) return *found;
  return "/bin/sh";
}

const fs::path& resolve_shell() {
  // Initialised once even when threads race here; later changes to BASH or PATH go unnoticed.
  static const fs::path shell = choose_shell();
  return shell;
}

tl::expected<pid_t, std::string> spawn_pipes_child(const std::string& command, const fs::path& workdir,
                                                   const TaskPaths& paths,
                                                   const std::map<std::string, std::string>& env) {
  // Both files are opened before the spawn, so a failure here returns with no child started.
  auto out = open_capture_file_for_writer(paths.stdout);
  if (!out) return tl::unexpected(fmt::format("failed to open stdout capture file: {}", os_error_text(out.error())));
  auto err = open_capture_file_for_writer(paths.stderr);
  if (!err) return tl::unexpected(fmt::format("failed to open stderr capture file: {}", os_error_text(err.error())));
  const std::string shell = resolve_shell().native();
  process::Options options;
  options.cwd = workdir;
  options.env.assign(env.begin(), env.end());
  // The command travels as an argument, not spliced into the script, so its quotes need no
  // escaping. With "exit 3" only the inner shell ends, and the wrapper still records 3 in the
  // marker.
  auto pid = process::spawn_to_files(shell, {"-c", std::string(kExitWrapper), shell, command, paths.exit.native()},
                                     options, out->get(), err->get());
  if (!pid) return tl::unexpected(fmt::format("failed to spawn background bash command: {} (os error {})",
                                              pid.error().message, pid.error().code));
  return *pid;
}

}  // namespace qor::bash_background
