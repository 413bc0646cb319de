// The shell tool's permission scan: what one command line asks of the harness before it runs,
// read from its bash syntax tree without running it. A "bash" request per simple command (what is
// run) and an "external_directory" request per directory outside the project that the line names
// as a file argument or redirect target, or a catch-all one when such a path is known only at run
// time.
//
// Words are judged as bash will see them: after quote removal, escapes, tilde and the few
// parameters the scan can know (HOME, PWD), never by cutting quotes off the source text. The
// working directory is followed through cd and pushd, scoped to subshells, substitutions,
// pipeline elements and background jobs; where it may differ between runs (a cd that may not run)
// it becomes the set of directories it can be, and where the scan cannot know it (cd $D, popd, a
// CDPATH search) relative paths ask as unresolved. Patterns and the command prefix keep the words
// as written.
//
// Wherever the line holds what the scan does not follow exactly, it asks the broader request
// instead: programs that run other programs or code text (sudo, env, sh -c, eval, python -c),
// computed command names, commands the grammar does not show (backquotes in a here-document or
// inside backquotes, words joined by a backslash-newline), paths through /proc/self, and, once
// shell text it cannot see has run here (eval, source, a trap, shopt and set options that change
// pipelines or cd), every relative path after it. Variables set under other names (namerefs,
// arithmetic, computed names) leave HOME and PWD unknown for the whole line. A glob is judged by
// the names it matches now too, so a link among them that leads out is asked for.
//
// What it does not do: know what a program does with its arguments other than the file commands
// and a few writers (tee, dd, sed -i, truncate, install, ln, find's actions).
//
// Pure but for reading the file system (link targets, directory tests, glob listings); any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qor::bash_permissions::scan {

enum class PermissionKind { Bash, ExternalDirectory };

// The kind as the "permission_required" answer spells it.
constexpr std::string_view kind_name(PermissionKind kind) {
  return kind == PermissionKind::Bash ? "bash" : "external_directory";
}

// Granted when the harness granted any entry of either list.
struct PermissionRequest {
  std::vector<std::string> patterns;
  std::vector<std::string> always;
  PermissionKind kind = PermissionKind::Bash;

  bool operator==(const PermissionRequest&) const = default;
  bool operator<(const PermissionRequest& other) const {
    return std::tie(kind, patterns, always) < std::tie(other.kind, other.patterns, other.always);
  }
};

// What a line the scan cannot read asks for: running anything.
inline PermissionRequest default_permission_request() { return {{"*"}, {}, PermissionKind::Bash}; }

// The variables of the task's environment that steer where words lead: the request's `env` over
// the bridge's own. Unset when the task will not have them.
struct TaskEnv {
  std::optional<std::string> home;
  std::optional<std::string> cdpath;
};

// The requests of one line so far, in order of first addition, and what they are judged against.
struct ScanState {
  std::vector<PermissionRequest> requests;
  std::set<PermissionRequest> added;
  std::string project_root_text;  // as given

  // The project root normalised, on first need: most lines never name a path.
  const std::string& project_root();

 private:
  std::optional<std::string> project_root_;
};

// The ordered requests of `command`, run from `start_dir` (the task's working directory) in the
// project at `project_root` (empty: no project, every path is outside). Never fails: a line that
// does not parse, or is too deeply nested to follow, asks for the default request alone; a blank
// line asks for nothing.
std::vector<PermissionRequest> scan_command(std::string_view command, std::string_view project_root,
                                            std::string_view start_dir, const TaskEnv& env);

// Appends `request` unless an equal one was added before.
void push_request(ScanState& state, PermissionRequest request);

// The request for a path outside the project: its directory (the path itself when it is a
// directory, else its parent) followed by "/*". Nothing for a path inside the project.
void add_external_directory_request(ScanState& state, const std::string& path);

// The catch-all request for a path known only at run time.
void add_unresolved_path_request(ScanState& state);

}  // namespace qor::bash_permissions::scan
