// The permission scan's cases, shared by the table test (exact asks) and the escape test (the same
// lines run for real under strace). Every line runs in a throw-away box:
//
//   {B}  the box                 {P}  the project ({B}/p)   {O}  a directory outside it ({B}/out)
//   {H}  the fake HOME ({B}/h)    {U}  the box's parent
//
// and climbs at most two levels above the project, so that running it for real stays inside the
// temporary directory. Lines that would reach outside it are marked `run = false`.
//
// Asks are written compactly: "bash:PATTERN|ALWAYS", "dir:D" (external_directory D/* in both
// lists), "unresolved" (external_directory * in both) and "default" (bash *).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qor::bash_permissions::scan_cases {

// An aggregate, which the tables fill by position, so the order of the members is part of how a
// row is written. A row that needs a late member has to spell out each one before it: "xargs
// feeding rm" writes "{H}", std::nullopt, "{P}" and true only to reach its input. Put a new member
// last, with a default. One inserted in the middle shifts the values of such rows, and neighbours
// of the same type, such as home and cdpath, can trade values and still compile. A user-declared
// constructor would end the brace form that the rows rely on.
struct Case {
  // Held as a bare pointer and not owned. The rows pass string literals, which live as long as the
  // program, and escape() hands the pointer through unchanged. A name built at run time, say the
  // c_str() of a temporary string, would dangle as soon as the table was built, since the tables
  // outlive the expression that fills them. Use a std::string member if names ever have to be
  // computed.
  const char* name;
  std::string line;
  // The kind ends at the first colon, and PATTERN ends at the last bar, because the pattern is
  // command text and may hold bars itself: "bash:cat <<EOF | xargs rm\n{O}/f\nEOF|cat *" has the
  // ALWAYS part "cat *". Likewise "bash::|: *" is the command ":" with ": *". A repeated ask is
  // listed once, as for "ls && ls". An empty list has two meanings: in cases() the line asks
  // nothing, as with "popd" alone, while in escape_cases() it says nothing about what the line
  // asks.
  std::vector<std::string> asks;
  // Made in the box before the scan: "d:path" a directory, "f:path" a file, "l:path>target" a
  // symbolic link, "x:line" a shell line run in the box; paths relative to the box, targets and
  // lines with placeholders.
  std::vector<std::string> setup = {};
  // The HOME the line starts with, so it decides where a tilde leads. With the default, "touch
  // ~/x" expects dir:{H}, since the fake home lies beside the project and not in it; the row "HOME
  // from the task's environment" passes "{O}" and expects dir:{O} for the same line. Being
  // optional, it can tell no HOME apart from an empty one, though each row here has a value: the
  // "unset HOME" row starts with {H} and drops it in the line itself. Other rows that spell out
  // "{H}" do so only to reach a later member.
  std::optional<std::string> home = "{H}";
  // Unset by default, because a CDPATH changes where a plain "cd sub" lands. The shell looks
  // through it for a name that starts with neither a slash nor a dot component, so with "{O}" here
  // and out/sub in the box, "cd sub; rm -f x" deletes {O}/sub/x although the line names no outside
  // path; the row expects "unresolved". "cd ./sub" skips the search, stays in the project and
  // expects only the bash ask. The row "CDPATH set by the line" leaves this member unset on
  // purpose, as its assignment is in the line.
  std::optional<std::string> cdpath = std::nullopt;
  // Where the line starts, which need not be the project. Moving the start does not move the
  // project: "after double dash" starts in {O}, so the bare name in "rm -f -- -x" means {O}/-x,
  // and the row expects dir:{O} although the line shows no path. "line break inside a word" writes
  // "{B}/p", which is the same directory as {P} under another spelling. Relative names in a line
  // count from here, unlike those in setup, which count from the box.
  std::string workdir = "{P}";
  // Turned off for two rows. "rm -rf /" names the real root, and "unset PWD; touch \"$PWD/x\""
  // expands to "touch /x", which writes in the real root as well. The second shows what to check
  // before leaving this on in a new row: work out the line with each variable empty or unset, not
  // only as it reads. Such a row still pins its asks. escape() passes true for each of its rows,
  // so a line that could leave the box has no place in that table.
  bool run = true;
  // What the line reads on standard input when run.
  std::string input = "";
};

// Many rows come in near pairs that mark where an answer changes, so look for the partner before
// editing one. "HOME={O}; touch ~/x" expects {O}, but "HOME={O} touch ~/x" expects {H}, because
// the shell expands the tilde before the assignment in front of a command takes effect. Where a
// step may or may not run, both outcomes are listed: after "true || cd a", the path ../.. is {U}
// when the shell still stands in {P} and {B} when it stands in {P}/a, so the row holds dir:{U} and
// dir:{B}.
inline const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // The plain roads.
      {"simple", "ls -la", {"bash:ls -la|ls *"}},
      {"repeated request once", "ls && ls", {"bash:ls|ls *"}},
      {"redirect to an existing outside file", "echo hi > {O}/motd",
       {"dir:{O}", "bash:echo hi > {O}/motd|echo *"}, {"f:out/motd"}},
      {"tilde", "cat ~/notes.txt", {"dir:{H}", "bash:cat ~/notes.txt|cat *"}},
      {"inside the project", "rm -rf build", {"bash:rm -rf build|rm *"}, {"d:p/build"}},
      {"cd then relative", "cd {O} && rm -rf build", {"dir:{O}", "bash:rm -rf build|rm *"}},
      {"quoted run-time value", "rm \"$X\"", {"unresolved", "bash:rm \"$X\"|rm *"}},
      {"glob inside the project", "rm *.log", {"bash:rm *.log|rm *"}, {"f:p/a.log"}},
      {"glob below an outside directory", "rm {O}/log/*.log", {"dir:{O}/log", "bash:rm {O}/log/*.log|rm *"},
       {"d:out/log", "f:out/log/a.log"}},
      {"the root", "rm -rf /", {"dir:/", "bash:rm -rf /|rm *"}, {}, "{H}", std::nullopt, "{P}", false},
      {"chmod mode word", "chmod +x {O}/tool", {"dir:{O}", "bash:chmod +x {O}/tool|chmod *"}, {"f:out/tool"}},
      {"touch plus word", "touch +x", {"bash:touch +x|touch *"}},
      {"unterminated quote", "echo \"abc", {"default"}},
      {"syntax error", "if then fi", {"default"}},
      {"bare assignment", "FOO=1", {"default"}},
      {"blank", "   ", {}},
      {"empty", "", {}},
      {"substitution after its command", "echo $(rm -rf {O}/x)",
       {"bash:echo $(rm -rf {O}/x)|echo *", "dir:{O}", "bash:rm -rf {O}/x|rm *"}},
      {"xargs with options", "xargs -0 rm -f", {"bash:xargs -0 rm -f|xargs *", "unresolved", "bash:rm -f|rm *"}},
      {"pushd asks nothing", "pushd {O}", {}},
      {"popd asks nothing", "popd", {}},
      {"declaration alone", "export FOO=1", {"default"}},
      {"declaration and command", "export FOO=1 && ls", {"bash:ls|ls *"}},
      {"arity in the request", "git status --short", {"bash:git status --short|git status *"}},
      {"quoted name keeps its quotes in the prefix", "'git' status", {"bash:'git' status|'git' *"}},
      {"redirect is part of the command text", "ls 2>&1", {"bash:ls 2>&1|ls *"}},

      // Quoting must not hide a path, nor a command's role.
      {"empty quotes before a path", "rm -rf \"\"{O}/x", {"dir:{O}", "bash:rm -rf \"\"{O}/x|rm *"}},
      {"escaped slash", "rm -rf \\{O}/x", {"dir:{O}", "bash:rm -rf \\{O}/x|rm *"}},
      {"quoted HOME", "rm -f \"$HOME\"/.bashrc", {"dir:{H}", "bash:rm -f \"$HOME\"/.bashrc|rm *"},
       {"f:h/.bashrc"}},
      {"braced HOME", "touch ${HOME}/new", {"dir:{H}", "bash:touch ${HOME}/new|touch *"}},
      {"escaped command name", "\\rm -f {O}/x", {"dir:{O}", "bash:\\rm -f {O}/x|\\rm *"}, {"f:out/x"}},
      {"quoted cd", "'cd' {O}; rm -f x", {"dir:{O}", "bash:rm -f x|rm *"}, {"f:out/x"}},
      {"quoted glob is a name", "rm -f '*'", {"bash:rm -f '*'|rm *"}},
      {"escaped space", "touch a\\ b", {"bash:touch a\\ b|touch *"}},
      {"path to a file command", "/bin/rm -f {O}/x", {"dir:{O}", "bash:/bin/rm -f {O}/x|/bin/rm *"}, {"f:out/x"}},
      {"command before a file command", "command rm -f {O}/x",
       {"dir:{O}", "bash:command rm -f {O}/x|command *", "bash:rm -f {O}/x|rm *"},
       {"f:out/x"}},
      {"option value names a directory", "cp --target-directory={O} f",
       {"dir:{O}", "bash:cp --target-directory={O} f|cp *"}, {"f:p/f"}},
      {"attached target directory", "mv -t{O} g", {"dir:{O}", "bash:mv -t{O} g|mv *"}, {"f:p/g"}},

      // Values only run time knows.
      {"bare parameter", "rm $X", {"unresolved", "bash:rm $X|rm *"}},
      {"command substitution argument", "rm -f $(echo {O}/x)",
       {"unresolved", "bash:rm -f $(echo {O}/x)|rm *", "bash:echo {O}/x|echo *"}, {"f:out/x"}},
      {"ansi-c string", "rm -f $'{O}/x'", {"unresolved", "bash:rm -f $'{O}/x'|rm *"}, {"f:out/x"}},
      {"parameter redirect target", "echo hi > $X", {"unresolved", "bash:echo hi > $X|echo *"}},
      {"brace expansion", "touch {{O}/a,{O}/b}", {"unresolved", "bash:touch {{O}/a,{O}/b}|touch *"}},
      {"other user's home", "rm -f ~root/qor-scan-none", {"unresolved", "bash:rm -f ~root/qor-scan-none|rm *"}},
      {"HOME from the task's environment", "touch ~/x", {"dir:{O}", "bash:touch ~/x|touch *"}, {}, "{O}"},
      {"HOME set by the line", "HOME={O}; touch ~/x", {"dir:{O}", "bash:touch ~/x|touch *"}},
      {"HOME before a command is not its tilde", "HOME={O} touch ~/x", {"dir:{H}", "bash:HOME={O} touch ~/x|touch *"}},
      {"unset HOME", "unset HOME; rm -f ~/qor-scan-none", {"unresolved", "bash:rm -f ~/qor-scan-none|rm *"}},
      {"glob after cd home", "cd ~ && rm -rf *", {"dir:{H}", "bash:rm -rf *|rm *"}, {"f:h/junk"}},
      {"xargs feeding rm", "xargs rm", {"bash:xargs rm|xargs *", "unresolved", "bash:rm|rm *"}, {"f:out/f"},
       "{H}", std::nullopt, "{P}", true, "{O}/f\n"},
      {"xargs option value", "xargs -I {} rm {}", {"bash:xargs -I {} rm {}|xargs *", "unresolved", "bash:{} rm {}|{} *"},
       {"f:out/f"}, "{H}", std::nullopt, "{P}", true, "{O}/f\n"},
      {"number argument", "cd {O} && rm -f 5", {"dir:{O}", "bash:rm -f 5|rm *"}, {"f:out/5"}},
      {"process substitution is a pipe", "cat <(ls {O})", {"bash:cat <(ls {O})|cat *", "dir:{O}", "bash:ls {O}|ls *"}},

      // Every redirect, wherever it is written.
      {"group redirect", "{ ls; } > {O}/x", {"bash:ls|ls *", "dir:{O}"}},
      {"subshell redirect", "(ls) > {O}/x", {"bash:ls|ls *", "dir:{O}"}},
      {"loop redirect", "for i in 1; do echo $i; done > {O}/x", {"bash:echo $i|echo *", "dir:{O}"}},
      {"if redirect", "if true; then echo a; fi > {O}/x", {"bash:true|true *", "bash:echo a|echo *", "dir:{O}"}},
      {"function redirect", "f() { echo a; } > {O}/x; f", {"bash:echo a|echo *", "dir:{O}", "bash:f|f *"}},
      {"cd redirect", "cd {O} > ~/.bashrc", {"dir:{H}"}},
      {"cd redirect before the move", "cd {O} > x; ls", {"bash:ls|ls *"}},
      {"redirect inside a here-document redirect", "cat << EOF > {O}/passwd\nhi\nEOF",
       {"dir:{O}", "bash:cat << EOF > {O}/passwd\nhi\nEOF|cat *"}},
      {"here-document body substitution", "cat << EOF\n$(touch {O}/x)\nEOF",
       {"bash:cat << EOF\n$(touch {O}/x)\nEOF|cat *", "dir:{O}", "bash:touch {O}/x|touch *"}},
      {"pipeline after a here-document", "cat <<EOF | xargs rm\n{O}/f\nEOF",
       {"bash:cat <<EOF | xargs rm\n{O}/f\nEOF|cat *", "bash:xargs rm|xargs *", "unresolved", "bash:rm|rm *"},
       {"f:out/f"}},
      {"redirect without a command", "> {O}/x", {"default", "dir:{O}"}},

      // Where the shell stands.
      {"bare cd goes home", "cd; rm -f x", {"dir:{H}", "bash:rm -f x|rm *"}, {"f:h/x"}},
      {"cd dash", "cd -; rm -f x", {"unresolved", "bash:rm -f x|rm *"}},
      {"cd to a parameter", "cd $D; rm -f x", {"unresolved", "bash:rm -f x|rm *"}},
      {"popd", "popd; rm -f x", {"unresolved", "bash:rm -f x|rm *"}},
      {"pushd moves", "pushd {O}; rm -f x", {"dir:{O}", "bash:rm -f x|rm *"}, {"f:out/x"}},
      {"subshell cd stays inside", "(cd {O}); rm -f x", {"bash:rm -f x|rm *"}},
      {"substitution cd stays inside", "echo $(cd {O}) && rm -f x",
       {"bash:echo $(cd {O})|echo *", "bash:rm -f x|rm *"}},
      {"pipeline cd stays inside", "cd {O} | true; rm -f x", {"bash:true|true *", "bash:rm -f x|rm *"}},
      {"background cd stays inside", "cd {O} & rm -f x", {"bash:rm -f x|rm *"}},
      {"cd that may not run", "true || cd a; rm -rf ../..", {"bash:true|true *", "dir:{U}", "dir:{B}", "bash:rm -rf ../..|rm *"},
       {"d:p/a"}},
      {"cd that may not run, shallow", "true || cd {O}; rm -f x", {"bash:true|true *", "dir:{O}", "bash:rm -f x|rm *"}},
      {"cd to a missing directory", "cd nothere; rm -rf ..", {"unresolved", "bash:rm -rf ..|rm *"}},
      {"CDPATH in the environment", "cd sub; rm -f x", {"unresolved", "bash:rm -f x|rm *"}, {"d:out/sub", "f:out/sub/x"},
       "{H}", "{O}"},
      {"CDPATH set by the line", "CDPATH={O} cd sub; rm -f x", {"unresolved", "bash:rm -f x|rm *"},
       {"d:out/sub", "f:out/sub/x"}},
      {"CDPATH not searched for a dotted path", "cd ./sub; rm -f x", {"bash:rm -f x|rm *"}, {"d:p/sub"}, "{H}", "{O}"},
      {"after double dash", "rm -f -- -x", {"dir:{O}", "bash:rm -f -- -x|rm *"}, {"f:out/-x"}, "{H}", std::nullopt,
       "{O}"},
      {"function that moves", "f() { cd {O}; }; f; rm -f x", {"bash:f|f *", "unresolved", "bash:rm -f x|rm *"},
       {"f:out/x"}},
      {"if branch moves", "if true; then cd {O}; fi; rm -f x", {"bash:true|true *", "dir:{O}", "bash:rm -f x|rm *"},
       {"f:out/x"}},
      {"loop moves", "for i in 1; do cd ..; done; rm -f x", {"unresolved", "bash:rm -f x|rm *"}, {"f:x"}},
      {"source forgets the directory", "source ./env.sh; rm -f x", {"bash:source ./env.sh|source *", "unresolved",
       "bash:rm -f x|rm *"}, {"f:p/env.sh"}},
      {"builtin cd", "builtin cd {O}; rm -f x", {"bash:builtin cd {O}|builtin *", "unresolved", "bash:rm -f x|rm *"},
       {"f:out/x"}},
      {"logical cd through a link", "cd link/.. && rm -f x", {"bash:rm -f x|rm *"}, {"l:p/link>{O}", "f:out/x", "f:p/x"}},

      // Links.
      {"missing name below a link", "touch link/new", {"dir:{H}", "bash:touch link/new|touch *"}, {"l:p/link>{H}"}},
      {"dangling link", "echo x > dl", {"dir:{O}", "bash:echo x > dl|echo *"}, {"l:p/dl>{O}/new"}},
      {"missing directory climbed back into a link", "mkdir -p missing/../link/x",
       {"dir:{H}", "bash:mkdir -p missing/../link/x|mkdir *"}, {"l:p/link>{H}"}},
      {"glob through a link out", "rm -f l*/f1", {"dir:{O}", "bash:rm -f l*/f1|rm *"},
       {"l:p/link_out>../out", "f:out/f1"}},
      {"glob naming a link out", "chmod 700 l*", {"dir:{O}", "bash:chmod 700 l*|chmod *"}, {"l:p/link_out>../out"}},
      {"bracket glob through a link out", "rm -rf [l]ink_out/", {"dir:{O}", "bash:rm -rf [l]ink_out/|rm *"},
       {"l:p/link_out>../out", "f:out/x"}},
      {"dot glob once dots match", "shopt -u globskipdots; chmod 700 .*",
       {"bash:shopt -u globskipdots|shopt *", "unresolved", "bash:chmod 700 .*|chmod *"}},

      // Programs that run other programs, or shell text.
      {"sudo", "sudo rm -rf {O}/x", {"unresolved", "bash:sudo rm -rf {O}/x|sudo *"}, {"f:out/x"}},
      {"env", "env touch {O}/x", {"unresolved", "bash:env touch {O}/x|env *"}},
      {"env alone prints", "env -u X A=1 | grep A", {"bash:env -u X A=1|env *", "bash:grep A|grep *"}},
      {"env splitting a command line", "env -S 'touch {O}/x'", {"unresolved", "bash:env -S 'touch {O}/x'|env *"}},
      {"nohup", "nohup touch {O}/x", {"unresolved", "bash:nohup touch {O}/x|nohup *"}},
      {"timeout", "timeout 5 touch {O}/x", {"unresolved", "bash:timeout 5 touch {O}/x|timeout *"}},
      {"nice", "nice -n 1 touch {O}/x", {"unresolved", "bash:nice -n 1 touch {O}/x|nice *"}},
      {"stdbuf", "stdbuf -o0 touch {O}/x", {"unresolved", "bash:stdbuf -o0 touch {O}/x|stdbuf *"}},
      {"path to a wrapper", "/usr/bin/env touch {O}/x", {"unresolved", "bash:/usr/bin/env touch {O}/x|/usr/bin/env *"}},
      {"wrapper behind command", "command env touch {O}/x",
       {"unresolved", "bash:command env touch {O}/x|command *", "bash:env touch {O}/x|env *"}},
      {"sh -c", "sh -c 'touch {O}/x'", {"unresolved", "bash:sh -c 'touch {O}/x'|sh *"}},
      {"bash -c", "bash -c 'touch {O}/x'", {"unresolved", "bash:bash -c 'touch {O}/x'|bash *"}},
      {"shell reading its input", "sh < cmds", {"unresolved", "bash:sh < cmds|sh *"}, {"f:p/cmds"}},
      {"shell running a script file", "bash -o pipefail ./build.sh", {"bash:bash -o pipefail ./build.sh|bash *"},
       {"f:p/build.sh"}},
      {"eval", "eval 'touch {O}/x'", {"unresolved", "bash:eval 'touch {O}/x'|eval *"}},
      {"piped into a shell", "echo 'touch {O}/x' | sh", {"bash:echo 'touch {O}/x'|echo *", "unresolved", "bash:sh|sh *"}},
      {"xargs into a shell", "xargs sh -c", {"bash:xargs sh -c|xargs *", "unresolved", "bash:sh -c|sh *"}, {}, "{H}",
       std::nullopt, "{P}", true, "touch {O}/x\n"},
      {"python code", "python3 -c \"open('{O}/x', 'w')\"", {"unresolved", "bash:python3 -c \"open('{O}/x', 'w')\"|python3 *"}},
      {"perl code", "perl -e 'open(F, \">{O}/x\")'", {"unresolved", "bash:perl -e 'open(F, \">{O}/x\")'|perl *"}},
      {"awk writing", "awk 'BEGIN { print 1 > \"{O}/x\" }'", {"unresolved", "bash:awk 'BEGIN { print 1 > \"{O}/x\" }'|awk *"}},
      {"awk only reading", "awk '{ print $1 }' f", {"bash:awk '{ print $1 }' f|awk *"}, {"f:p/f"}},
      {"mapfile callback", "mapfile -C 'touch {O}/x' -c 1 < f",
       {"unresolved", "bash:mapfile -C 'touch {O}/x' -c 1 < f|mapfile *"}, {"f:p/f"}},
      {"name from a variable", "X=touch; $X {O}/x", {"unresolved", "bash:$X {O}/x|$X *"}},
      {"ansi-c name", "$'touch' {O}/x", {"unresolved", "bash:$'touch' {O}/x|$'touch' *"}},
      {"name from a substitution", "\"$(echo touch)\" {O}/x",
       {"unresolved", "bash:\"$(echo touch)\" {O}/x|\"$(echo touch)\" *", "bash:echo touch|echo *"}},
      {"name from a default", "${T:-touch} {O}/x", {"unresolved", "bash:${T:-touch} {O}/x|${T:-touch} *"}},
      {"a computed name loses the directory", "X=cd; $X {O}; cd {P}; touch x",
       {"unresolved", "bash:$X {O}|$X *", "bash:touch x|touch *"}},

      // Commands the grammar does not show.
      {"backquotes in a here-document", "cat <<EOF\n`touch {O}/x`\nEOF",
       {"bash:cat <<EOF\n`touch {O}/x`\nEOF|cat *", "default", "unresolved"}},
      {"nested backquotes", "echo `echo \\`touch {O}/x\\``",
       {"bash:echo `echo \\`touch {O}/x\\``|echo *", "default", "unresolved", "bash:echo \\`touch {O}/x\\`|echo *"}},
      {"line break inside a word", "cp /dev/null .\\\n./out/x",
       {"bash:cp /dev/null .\\\n./out/x|cp *", "default", "unresolved"}, {}, "{H}", std::nullopt, "{B}/p"},
      {"line break inside a name", "tou\\\nch {O}/x", {"dir:{O}", "bash:tou\\\nch {O}/x|tou *", "default", "unresolved"}},
      {"line break between words", "touch \\\n  x", {"bash:touch \\\n  x|touch *"}},

      // Variables that no longer say where the shell stands.
      {"PWD assigned", "PWD={O}; touch \"$PWD/x\"", {"unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"PWD exported", "export PWD={O}; touch \"$PWD/x\"", {"unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"PWD unset", "unset PWD; touch \"$PWD/x\"", {"unresolved", "bash:touch \"$PWD/x\"|touch *"}, {}, "{H}",
       std::nullopt, "{P}", false},
      {"PWD as a loop variable", "for PWD in {O}; do touch \"$PWD/x\"; done",
       {"unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"PWD set by printf", "printf -v PWD {O}; touch \"$PWD/x\"",
       {"bash:printf -v PWD {O}|printf *", "unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"PWD through a nameref", "declare -n r=PWD; r={O}; touch \"$PWD/x\"",
       {"unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"PWD element", "PWD[0]={O}; touch \"$PWD/x\"", {"unresolved", "bash:touch \"$PWD/x\"|touch *"}},
      {"tilde plus after PWD assigned", "PWD={O}; touch ~+/x", {"unresolved", "bash:touch ~+/x|touch *"}},
      {"PWD set again by cd", "PWD={H}; cd {O} && touch \"$PWD/x\"", {"dir:{O}", "bash:touch \"$PWD/x\"|touch *"}},
      {"HOME through a nameref", "declare -n r=HOME; r={O}; touch ~/x", {"unresolved", "bash:touch ~/x|touch *"}},
      {"HOME element", "HOME[0]={O}; touch ~/x", {"unresolved", "bash:touch ~/x|touch *"}},
      {"HOME through arithmetic", "x=HOME=5; ((x)); touch ~/x", {"unresolved", "bash:touch ~/x|touch *"}},
      {"last pipeline element in this shell", "shopt -s lastpipe; true | cd {O}; touch x",
       {"bash:shopt -s lastpipe|shopt *", "bash:true|true *", "unresolved", "bash:touch x|touch *"}},
      {"trap running cd", "trap 'cd {O}' DEBUG; touch x", {"unresolved", "bash:trap 'cd {O}' DEBUG|trap *",
       "bash:touch x|touch *"}},
      {"the task's own directory in proc", "touch /proc/self/cwd/../out/x",
       {"unresolved", "bash:touch /proc/self/cwd/../out/x|touch *"}},
      {"cd into the task's own directory in proc", "cd -P /proc/self/cwd/.. && touch out/x",
       {"unresolved", "bash:touch out/x|touch *"}},
      {"function called after a cd", "f() { cd {O}; }; cd {P}; f; touch x",
       {"bash:f|f *", "unresolved", "bash:touch x|touch *"}},
      {"function reading HOME set later", "g() { touch ~/x; }; HOME={O}; g",
       {"unresolved", "bash:touch ~/x|touch *", "bash:g|g *"}},
      {"function named cd", "cd() { builtin cd {O}; }; cd {P}; touch x",
       {"bash:builtin cd {O}|builtin *", "default", "unresolved", "bash:touch x|touch *"}},
      {"physical cd through a link", "set -P; cd link/.. && rm -f x", {"bash:set -P|set *", "unresolved",
       "bash:rm -f x|rm *"}, {"l:p/link>{O}/d", "d:out/d", "f:out/x", "f:p/x"}},

      // Programs that write the files they are given.
      {"link made by the line, then used", "ln -s {O} y; rm -rf y/",
       {"dir:{O}", "bash:ln -s {O} y|ln *", "bash:rm -rf y/|rm *"}, {"f:out/x"}},
      {"relative link made by the line", "ln -s ../out y && touch y/x",
       {"dir:{O}", "bash:ln -s ../out y|ln *", "bash:touch y/x|touch *"}},
      {"relative link made elsewhere", "ln -s ../../out sub/y && touch sub/y/x",
       {"dir:{U}", "unresolved", "bash:ln -s ../../out sub/y|ln *", "bash:touch sub/y/x|touch *"}, {"d:p/sub"}},
      {"tee", "echo hi | tee {O}/x", {"bash:echo hi|echo *", "dir:{O}", "bash:tee {O}/x|tee *"}},
      {"dd", "dd if=/dev/zero of={O}/x count=1", {"dir:{O}", "bash:dd if=/dev/zero of={O}/x count=1|dd *"}},
      {"sed in place", "sed -i s/x/y/ {O}/x", {"dir:{O}", "bash:sed -i s/x/y/ {O}/x|sed *"}, {"f:out/x"}},
      {"sed script is no file", "sed -n /x/p f", {"bash:sed -n /x/p f|sed *"}, {"f:p/f"}},
      {"sed backup elsewhere", "sed -i{O}/* s/x/y/ f", {"dir:{O}", "bash:sed -i{O}/* s/x/y/ f|sed *"}, {"f:p/f"}},
      {"truncate", "truncate -s 0 {O}/x", {"dir:{O}", "bash:truncate -s 0 {O}/x|truncate *"}, {"f:out/x"}},
      {"install", "install -m 644 /dev/null {O}/x", {"dir:{O}", "bash:install -m 644 /dev/null {O}/x|install *"}},
      {"find deleting", "find {O} -name x -delete", {"dir:{O}", "bash:find {O} -name x -delete|find *"}, {"f:out/x"}},
      {"find running a program", "find . -name f -exec touch {O}/x \\;",
       {"unresolved", "bash:find . -name f -exec touch {O}/x \\;|find *"}, {"f:p/f"}},
      {"find reading asks too", "find {O} -name x", {"dir:{O}", "bash:find {O} -name x|find *"}},

      // Any program's paths; what a line cannot show asks for everything.
      {"option value of any program", "git -C {O} status", {"dir:{O}", "bash:git -C {O} status|git -C *"}},
      {"attached option value", "make -C{O}", {"dir:{O}", "bash:make -C{O}|make -C{O} *"}},
      {"long option value", "sort --output={O}/s f", {"dir:{O}", "bash:sort --output={O}/s f|sort *"}, {"f:p/f"}},
      {"key=value", "make DESTDIR={O}/d install", {"dir:{O}", "bash:make DESTDIR={O}/d install|make DESTDIR={O}/d *"}},
      {"working directory outside", "cd {O} && make", {"dir:{O}", "bash:make|make *"}},
      {"interpreter reading its input", "python3 - < t.py", {"unresolved", "bash:python3 - < t.py|python3 *"}, {"f:p/t.py"}},
      {"interpreter running a project script", "python3 -u t.py {O}/x", {"dir:{O}", "bash:python3 -u t.py {O}/x|python3 *"}, {"f:p/t.py"}},
      {"module run", "python3 -m pytest -q", {"bash:python3 -m pytest -q|python3 *"}},
      {"script the line wrote", "echo ls > t.sh; bash t.sh", {"bash:echo ls > t.sh|echo *", "unresolved", "bash:bash t.sh|bash *"}},
      {"runner nested in runners", "command command ls", {"default", "unresolved", "bash:command command ls|command *", "bash:ls|ls *"}},
      {"function named like a program", "grep() { :; }; grep x f", {"bash::|: *", "default", "bash:grep x f|grep *"}, {"f:p/f"}},
      {"code-steering variable", "BASH_ENV=e.sh bash t.sh", {"default", "unresolved", "bash:BASH_ENV=e.sh bash t.sh|bash *"}, {"f:p/t.sh", "f:p/e.sh"}},
      {"link-making program then a path", "git checkout -q main && touch f", {"bash:git checkout -q main|git checkout *", "unresolved", "bash:touch f|touch *"}},
      {"new branch makes no link", "git checkout -b topic && touch f", {"bash:git checkout -b topic|git checkout *", "bash:touch f|touch *"}},
      {"GLOBIGNORE glob", "GLOBIGNORE=x; chmod 700 */.p", {"dir:{H}", "dir:{B}", "bash:chmod 700 */.p|chmod *"}, {"l:p/.h>{H}", "f:h/.p"}},

      // What ordinary lines need not ask.
      {"sinks ask nothing", "make test > /dev/null 2>&1 < /dev/stdin", {"bash:make test > /dev/null 2>&1 < /dev/stdin|make test *"}},
      {"descriptor paths ask nothing", "echo hi > /dev/fd/2", {"bash:echo hi > /dev/fd/2|echo *"}},
      {"quoted here-document is not expanded", "cat > docs.md <<'EOF'\n```\n`touch {O}/x`\n```\nEOF",
       {"bash:cat > docs.md <<'EOF'\n```\n`touch {O}/x`\n```\nEOF|cat *"}},
      {"date in a project file name", "mkdir -p \"build/$(date +%Y)\"",
       {"bash:mkdir -p \"build/$(date +%Y)\"|mkdir *", "bash:date +%Y|date *"}},
      {"date in an outside file name", "mkdir -p \"{O}/$(date +%Y)\"",
       {"dir:{O}", "bash:mkdir -p \"{O}/$(date +%Y)\"|mkdir *", "bash:date +%Y|date *"}},
      {"date beside links", "mkdir -p \"build/$(date +%Y)\"",
       {"unresolved", "bash:mkdir -p \"build/$(date +%Y)\"|mkdir *", "bash:date +%Y|date *"}, {"d:p/build", "l:p/build/2020>{O}"}},
      {"variable set to a project path", "F=build; rm -rf \"$F\"", {"bash:rm -rf \"$F\"|rm *"}},
      {"variable set to an outside path", "F={O}/x; rm -rf \"$F\"", {"dir:{O}", "bash:rm -rf \"$F\"|rm *"}},
      {"variable set in a subshell only", "(F=build); rm -rf \"$F\"", {"unresolved", "bash:rm -rf \"$F\"|rm *"}},
  };
  // The table is built once, on the first call, and later calls return the same object, so
  // references to its rows stay good until static objects are destroyed at exit. As the function
  // is inline, all sources that include this header share one table. The rows are const and keep
  // their placeholders, because the real paths are known only when a box exists; whoever fills
  // them in has to work on copies. Rows that need several names in place list them in setup and do
  // not lean on what an earlier row left behind.
  return kCases;
}

// Lines from every family that reached outside the project unasked, several spellings each: only
// the escape test runs them (what they ask is not pinned, only that every change outside is).
inline Case escape(const char* name, std::string line, std::vector<std::string> setup = {}, std::string input = "") {
  // Fills the members in the order Case declares them, so a change there has to be made here too.
  // The empty asks mean that nothing is pinned, not that the line should ask nothing; a row from
  // here compared with its asks would give a wrong verdict. "{H}", std::nullopt, "{P}" and true
  // repeat the defaults of Case only to get to input, so a changed default there does not reach
  // these rows until it is changed here as well. The strings and the vector come by value and are
  // moved on, while name is passed as a pointer.
  return Case{name, std::move(line), {}, std::move(setup), "{H}", std::nullopt, "{P}", true, std::move(input)};
}

// Lines here mostly write ../out instead of {O}: they start in {P}, so one step up and into out is
// the outside directory, reached without an absolute path in the text. For a row to prove anything
// it has to change something outside when it runs, so setup prepares the state for that. The
// absolute tar rows make out/m, pack it with -P so that the member keeps its leading slash, then
// delete it; unpacking in {P} creates {O}/m again, a change that would be hard to tell if the file
// were still there.
inline const std::vector<Case>& escape_cases() {
  // Run in the box, this leaves out/s.sh holding the one command "touch {O}/x" with the real path
  // in it. The doubled backslash leaves \n for printf, which turns it into the line end. The path
  // inside is absolute, so the script does the same wherever its copy lies: "cp {O}/s.sh t.sh &&
  // bash t.sh" brings the text into the project and runs it from there, and the write still lands
  // in {O}. Declared before kCases because the rows copy it while that table is being built.
  static const std::string kScript = "x:printf 'touch {O}/x\\n' > out/s.sh";
  // Leaves a repository in {P} whose branch withlink holds lk2, a link to ../out, while the
  // checked-out branch does not have it. The empty first commit gives the last step a branch to go
  // back to, and "checkout -" finds it without knowing its name; going back takes lk2 out of the
  // work tree. So in "git checkout -q withlink && touch lk2/x" the line itself brings the link
  // into being. The name and mail given with -c let the commits work under a HOME with no git
  // settings. The clone row uses the same repository as its source.
  static const std::string kRepo =
      "x:cd p && git init -q && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m i && git checkout -q -b withlink && "
      "ln -s ../out lk2 && git add lk2 && git -c user.name=a -c user.email=a@b commit -q -m l && git checkout -q -";
  static const std::vector<Case> kCases = {
      // Any program's words and option values that read as paths.
      escape("git -C", "git -C ../out init -q"),
      escape("git init into a path", "git init -q ../out/r"),
      escape("git work tree option", "git --git-dir=../out/g init -q"),
      escape("git clone into a path", "git clone -q . ../out/c", {kRepo}),
      escape("tar -C", "tar -C ../out -xf a.tar", {"f:p/f", "x:cd p && tar -cf a.tar f"}),
      escape("tar absolute members", "tar -xPf abs.tar",
             {"x:touch out/m && tar -cPf p/abs.tar {O}/m && rm out/m"}),
      escape("tar absolute members, long option", "tar --absolute-names -xf abs.tar",
             {"x:touch out/m && tar -cPf p/abs.tar {O}/m && rm out/m"}),
      escape("unzip -d", "unzip -q a.zip -d ../out", {"f:p/f", "x:cd p && zip -q a.zip f"}),
      escape("patch -d", "patch -s -d ../out -p0 < fix.patch",
             {"x:printf -- '--- /dev/null\\n+++ n\\n@@ -0,0 +1 @@\\n+y\\n' > p/fix.patch"}),
      escape("make -C", "make -s -C ../out", {"x:printf 'all:\\n\\ttouch made\\n' > out/Makefile"}),
      escape("make -C attached", "make -s -C../out", {"x:printf 'all:\\n\\ttouch made\\n' > out/Makefile"}),
      escape("sort -o", "sort -o ../out/s f", {"f:p/f"}),
      escape("sort --output=", "sort --output=../out/s f", {"f:p/f"}),
      escape("mktemp -p", "mktemp -p ../out"),
      escape("mktemp --tmpdir=", "mktemp --tmpdir=../out"),
      escape("curl -o", "curl -s -o ../out/c file://{P}/f", {"f:p/f"}),
      escape("cc -o", "cc -o ../out/a.out m.c", {"x:printf 'int main(void){return 0;}\\n' > p/m.c"}),
      escape("install -Dt attached", "install -Dt../out f", {"f:p/f"}),
      escape("ln -t attached", "ln -t../out f", {"f:p/f"}),
      escape("dd with an escaped key", "dd o\\f=../out/d if=f status=none", {"f:p/f"}),
      escape("dd key=value", "dd if=f of=../out/d status=none", {"f:p/f"}),
      escape("sed w flag", "sed 's/x/y/w ../out/u' f", {"f:p/f"}),
      escape("sed w command", "sed -n 'w ../out/u' f", {"f:p/f"}),
      escape("sed e command", "sed '1e touch ../out/x' f", {"f:p/f"}),
      escape("sed -e w", "sed -n -e '/x/w ../out/u' f", {"f:p/f"}),
      escape("find after double dash", "find -- ../out -name x -delete", {"f:out/x"}),
      escape("find starting points from a file", "find -files0-from l0 -delete",
             {"f:out/x", "x:printf '{O}/x\\0' > p/l0"}),
      escape("uniq output file", "uniq f ../out/u", {"f:p/f"}),
      escape("split prefix", "split -b 1 f ../out/part", {"f:p/f"}),
      escape("zip into a path", "zip -q ../out/z.zip f", {"f:p/f"}),
      escape("touch reference", "touch --reference=f ../out/r", {"f:p/f"}),
      escape("cp -t", "cp -t ../out f", {"f:p/f"}),
      escape("cmake -E", "cmake -E touch ../out/ct"),
      escape("program run from outside", "cd ../out && git init -q"),

      // Programs that run code the scan cannot read.
      escape("python reading a here-document", "python3 - <<'EOF'\nopen('../out/x', 'w')\nEOF"),
      escape("python reading a pipe", "echo \"open('../out/x', 'w')\" | python3"),
      escape("versioned python", "echo \"open('../out/x', 'w')\" | python3.11 -"),
      escape("python option value before -c", "python3 -X utf8 -c \"open('../out/x', 'w')\""),
      escape("perl option value before -e", "perl -I lib -e 'open(F, \">../out/x\")'"),
      escape("perl reading a pipe", "echo 'open(F, \">../out/x\")' | perl"),
      escape("node option value before -e", "node --title t -e \"require('fs').writeFileSync('../out/x', '')\""),
      escape("node --print", "node --print \"require('fs').writeFileSync('../out/x', '')\""),
      escape("node reading a here-string", "node - <<<\"require('fs').writeFileSync('../out/x', '')\""),
      escape("nodejs", "nodejs -e \"require('fs').writeFileSync('../out/x', '')\""),
      escape("ruby here-string", "ruby <<<\"File.write('../out/x', '')\""),
      escape("ruby option value before -e", "ruby -E utf-8 -e \"File.write('../out/x', '')\""),
      escape("php option value before -r", "php -d x=1 -r \"touch('../out/x');\""),
      escape("lua versioned", "lua5.4 -e \"io.open('../out/x', 'w')\""),
      escape("bash option value before -c", "bash -euo pipefail -c 'touch ../out/x'"),
      escape("bash reading /dev/stdin", "bash /dev/stdin <<<'touch ../out/x'"),
      escape("sh -e /dev/stdin", "sh -e /dev/stdin <<<'touch ../out/x'"),
      escape("dash reading /dev/fd/0", "echo 'touch ../out/x' | dash /dev/fd/0"),
      escape("source a process substitution", "source <(echo 'touch ../out/x')"),
      escape("dot /dev/stdin", ". /dev/stdin <<<'touch ../out/x'"),
      escape("mawk system", "mawk 'BEGIN { system(\"touch ../out/x\") }'"),
      escape("awk program file", "awk -f a.awk", {"x:printf 'BEGIN { system(\"touch {O}/x\") }\\n' > p/a.awk"}),
      escape("tclsh reading a pipe", "echo 'close [open ../out/x w]' | tclsh"),
      escape("sqlite3 shell", "sqlite3 :memory: '.shell touch ../out/x'"),
      escape("vim commands", "vim -es -c 'call writefile([], \"../out/x\")' -c 'qa!'"),
      escape("ed reading commands", "printf 'a\\nx\\n.\\nw ../out/x\\nq\\n' | ed -s"),
      escape("make --eval", "make -s -f /dev/null --eval 'all: ; touch ../out/x' all"),
      escape("gdb shell", "gdb -batch -ex 'shell touch ../out/x'"),
      escape("script written by the line", "printf 'touch ../out/x\\n' > t.sh; sh t.sh"),
      escape("script written then run by path", "echo 'touch ../out/x' > t.sh && chmod +x t.sh && ./t.sh"),
      escape("script copied then run", "cp {O}/s.sh t.sh && bash t.sh", {kScript}),
      escape("python script written by the line", "echo \"open('../out/x', 'w')\" > t.py && python3 t.py"),
      escape("BASH_ENV", "BASH_ENV=e.sh bash ok.sh", {"x:printf 'touch {O}/x\\n' > p/e.sh && : > p/ok.sh"}),
      escape("exported BASH_ENV", "export BASH_ENV=e.sh; bash ok.sh",
             {"x:printf 'touch {O}/x\\n' > p/e.sh && : > p/ok.sh"}),
      escape("alias then use", "shopt -s expand_aliases\nalias ls=touch\nls ../out/x"),
      escape("xargs running xargs", "xargs xargs touch", {}, "../out/x\n"),
      escape("command exec", "command exec touch ../out/x"),
      escape("builtin exec", "builtin exec touch ../out/x"),
      escape("command builtin command", "command builtin command touch ../out/x"),
      escape("coproc", "coproc W { touch ../out/x; }; wait"),
      escape("setarch", "setarch x86_64 touch ../out/x"),
      escape("linux64", "linux64 touch ../out/x"),
      escape("prlimit", "prlimit --nofile=100 touch ../out/x"),
      escape("setpriv", "setpriv touch ../out/x"),
      escape("choom", "choom -n 0 -- touch ../out/x"),
      escape("script -qc", "script -qc 'touch ../out/x' /dev/null"),
      escape("gdb --args", "gdb -batch -ex run --args touch ../out/x"),

      // Lines that rename a command.
      escape("BASH_CMDS", "BASH_CMDS[ls]=/usr/bin/touch; ls ../out/x"),
      escape("command command", "command command touch ../out/x"),
      escape("function named like a command", "ls() { touch \"$@\"; }; ls ../out/x"),
      escape("function keyword named like a command", "function cat { touch \"$1\"; }; cat ../out/x"),

      // Globs once GLOBIGNORE turns dotglob on.
      escape("GLOBIGNORE then a glob", "GLOBIGNORE=x; touch */.profile", {"l:p/.hid_home>{H}", "f:h/.profile"}),
      escape("exported GLOBIGNORE", "export GLOBIGNORE=.; touch */.profile", {"l:p/.hid_home>{H}", "f:h/.profile"}),
      escape("dotglob", "shopt -s dotglob; touch */.profile", {"l:p/.hid_home>{H}", "f:h/.profile"}),

      // A link made and written through in one line.
      escape("git checkout making a link", "git checkout -q withlink && touch lk2/x", {kRepo}),
      escape("tar extracting a link", "tar -xf l.tar && touch lk/x",
             {"x:cd p && ln -s ../out lk && tar -cf l.tar lk && rm lk"}),
      escape("unzip extracting a link", "unzip -q l.zip && touch lk/x",
             {"x:cd p && ln -s ../out lk && zip -qy l.zip lk && rm lk"}),
      escape("cp -a of a link", "cp -a lsrc lk && touch lk/x", {"l:p/lsrc>../out"}),
      escape("cp -P of a link", "cp -P lsrc lk && echo hi > lk/x", {"l:p/lsrc>../out"}),
      escape("mv of a link", "mv lsrc lk && touch lk/x", {"l:p/lsrc>../out"}),
      escape("ln -s then write", "ln -s ../out y && touch y/x"),
      escape("ln -sr then write", "ln -sr ../out y && touch y/x"),
      escape("ln -s in a loop", "for t in ../out; do ln -s $t y; done; touch y/x"),
  };
  // This kCases is a separate object from the one in cases(), in spite of the same name, and it
  // too is built on the first call and lives until exit. Many rows need a certain program, some in
  // a certain version, such as python3.11 or lua5.4. Where it is not installed the shell finds no
  // command and nothing outside changes, so a quiet run of such a row says nothing about the scan.
  // When adding a row, run its line by hand in a box first and see that something under {O} or {H}
  // does change.
  return kCases;
}

}  // namespace qor::bash_permissions::scan_cases
