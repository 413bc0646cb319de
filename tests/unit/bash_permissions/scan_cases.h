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

struct Case {
  const char* name;
  std::string line;
  std::vector<std::string> asks;
  // Made in the box before the scan: "d:path" a directory, "f:path" a file, "l:path>target" a
  // symbolic link; paths relative to the box, targets with placeholders.
  std::vector<std::string> setup = {};
  std::optional<std::string> home = "{H}";
  std::optional<std::string> cdpath = std::nullopt;
  std::string workdir = "{P}";
  bool run = true;
  // What the line reads on standard input when run.
  std::string input = "";
};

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
      {"command before a file command", "command rm -f {O}/x", {"dir:{O}", "bash:command rm -f {O}/x|command *"},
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
      {"process substitution is a pipe", "cat <(ls {O})", {"bash:cat <(ls {O})|cat *", "bash:ls {O}|ls *"}},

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
      {"wrapper behind command", "command env touch {O}/x", {"unresolved", "bash:command env touch {O}/x|command *"}},
      {"sh -c", "sh -c 'touch {O}/x'", {"unresolved", "bash:sh -c 'touch {O}/x'|sh *"}},
      {"bash -c", "bash -c 'touch {O}/x'", {"unresolved", "bash:bash -c 'touch {O}/x'|bash *"}},
      {"shell reading its input", "sh < cmds", {"unresolved", "bash:sh < cmds|sh *"}, {"f:p/cmds"}},
      {"shell running a script file", "bash -o pipefail ./build.sh", {"bash:bash -o pipefail ./build.sh|bash *"}},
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
       {"dir:/dev", "bash:cp /dev/null .\\\n./out/x|cp *", "default", "unresolved"}, {}, "{H}", std::nullopt, "{B}/p"},
      {"line break inside a name", "tou\\\nch {O}/x", {"bash:tou\\\nch {O}/x|tou *", "default", "unresolved"}},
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
       {"bash:builtin cd {O}|builtin *", "unresolved", "bash:touch x|touch *"}},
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
      {"dd", "dd if=/dev/zero of={O}/x count=1", {"dir:/dev", "dir:{O}", "bash:dd if=/dev/zero of={O}/x count=1|dd *"}},
      {"sed in place", "sed -i s/x/y/ {O}/x", {"dir:{O}", "bash:sed -i s/x/y/ {O}/x|sed *"}, {"f:out/x"}},
      {"sed script is no file", "sed -n /x/p f", {"bash:sed -n /x/p f|sed *"}, {"f:p/f"}},
      {"sed backup elsewhere", "sed -i{O}/* s/x/y/ f", {"dir:{O}", "bash:sed -i{O}/* s/x/y/ f|sed *"}, {"f:p/f"}},
      {"truncate", "truncate -s 0 {O}/x", {"dir:{O}", "bash:truncate -s 0 {O}/x|truncate *"}, {"f:out/x"}},
      {"install", "install -m 644 /dev/null {O}/x", {"dir:/dev", "dir:{O}", "bash:install -m 644 /dev/null {O}/x|install *"}},
      {"find deleting", "find {O} -name x -delete", {"dir:{O}", "bash:find {O} -name x -delete|find *"}, {"f:out/x"}},
      {"find running a program", "find . -name f -exec touch {O}/x \\;",
       {"unresolved", "bash:find . -name f -exec touch {O}/x \\;|find *"}, {"f:p/f"}},
      {"find only reading", "find {O} -name x", {"bash:find {O} -name x|find *"}},
  };
  return kCases;
}

}  // namespace qor::bash_permissions::scan_cases
