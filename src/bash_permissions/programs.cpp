/*
 * Judges commands by their words alone, without opening or running anything. kind_of() sorts a
 * bare program name into a kind; the verdict functions then walk the words of an interpreter or
 * shell from a given index to find where its code comes from, and the other tests ask whether a
 * command may write, make links, run further code or print a single path component. A default
 * Verdict is the answer when the code is in an option, comes from the input, or cannot be told
 * from the words. The one shared table is constant, so calls may come in any order.
 */
#include "bash_permissions/programs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace qor::bash_permissions::programs {
namespace {

bool in(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// substr() stops at the end of a short text, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The name without a version suffix: python3.11 → python, perl5.36.0 → perl, nodejs → node.
std::string_view unversioned(std::string_view name) {
  // There are no digits to strip here, so this alias needs its own test. A name made only of
  // digits and dots ends up empty below and matches no interpreter.
  if (name == "nodejs") return "node";
  std::size_t end = name.size();
  while (end > 0 && (std::isdigit(static_cast<unsigned char>(name[end - 1])) != 0 || name[end - 1] == '.')) --end;
  return name.substr(0, end);
}

// How one interpreter reads its options.
struct Interpreter {
  // The base name as unversioned() leaves it. A letter may stand in two of the sets below:
  // read_interpreter() asks code, module, prints, valued and flags in that order, so php's v,
  // present in both flags and prints, counts as printing.
  std::string_view name;
  std::string_view flags;        // short options without a value
  std::string_view valued;       // short options with a value, attached or the next word
  std::string_view code;         // short options that give code text or read it from the input
  std::string_view module;       // short options naming a module to run instead of a script
  std::string_view prints;       // short options that only print
  // Compared whole, up to any "="; the value follows the "=" or is the next word.
  std::initializer_list<std::string_view> long_valued;
  std::initializer_list<std::string_view> long_code;
  std::initializer_list<std::string_view> long_flags;  // prefixes
};

// -i (interactive) reads code from the input everywhere.
const std::array<Interpreter, 9>& interpreters() {
  // Static because callers keep pointers into the table, and because an initializer_list only
  // points at its elements: both have to outlive the call.
  static const std::array<Interpreter, 9> kTable = {{
      {"python", "bBdEIOPqsSuvx", "WX", "ci", "m", "Vh", {"--check-hash-based-pycs"}, {}, {"--version", "--help"}},
      {"pypy", "bBdEIOPqsSuvx", "WX", "ci", "m", "Vh", {}, {}, {"--version", "--help"}},
      {"perl", "acnpsTtUuWwlX0", "IMmCdD", "eEixf", "", "vVh", {}, {}, {"--version", "--help"}},
      {"ruby", "acdlnpsSvwWy", "IrCEFKTU0", "eix", "", "h", {"--encoding", "--external-encoding", "--internal-encoding"},
       {"--eval"}, {"--version", "--help", "--verbose", "--disable", "--enable", "--jit", "--yjit", "--copyright"}},
      {"node", "", "rC", "epi", "", "vh", {"--require", "--import", "--loader", "--experimental-loader", "--title",
       "--input-type", "--conditions", "--env-file", "--stack-size"}, {"--eval", "--print", "--interactive"},
       {"--version", "--help", "--test", "--watch", "--inspect", "--no-", "--experimental-", "--enable-",
        "--disable-", "--trace-", "--harmony", "--max-old-space-size", "--expose-gc", "--preserve-symlinks",
        "--abort-on-uncaught-exception", "--throw-deprecation", "--pending-deprecation", "--unhandled-rejections",
        "--check", "--enable-source-maps"}},
      {"php", "lnqhHvwsie", "cdfzt", "rBRFEaS", "", "v", {}, {}, {"--version", "--help", "--syntax-check"}},
      {"lua", "EW", "l", "ei", "", "v", {}, {}, {}},
      {"luajit", "EW", "lbjO", "ei", "", "v", {}, {}, {}},
      {"tclsh", "", "", "", "", "", {"-encoding"}, {}, {}},
  }};
  return kTable;
}

const Interpreter* interpreter_of(std::string_view name) {
  // Strips the version first, so php8.2 finds the php row and pypy3 the pypy row.
  const std::string_view base = unversioned(name);
  for (const Interpreter& i : interpreters()) {
    if (i.name == base) return &i;
  }
  // Index 8 is the tclsh row, the last one, whose options these two share here. A row inserted
  // before it would silently give them another interpreter's options.
  if (base == "wish" || base == "jimsh") return &interpreters()[8];
  return nullptr;
}

// With `prefix` an entry matches each option that begins with it, as --no- does --no-warnings;
// without it the option must equal the entry.
bool long_in(std::initializer_list<std::string_view> list, std::string_view option, bool prefix) {
  for (std::string_view l : list) {
    if (prefix ? starts(option, l) : option == l) return true;
  }
  return false;
}

// python -c, perl -e: the interpreter's option words up to its script.
Verdict read_interpreter(const Interpreter& in, const Args& args, std::size_t from) {
  // Stops at the first word that settles the matter. The parameter `in` hides the helper in()
  // within this function, which is why lists are searched through long_in().
  for (std::size_t i = from; i < args.size(); ++i) {
    // A word without a value could be an option or the script, so nothing after it can be placed.
    if (!args[i]) return {};
    const std::string& text = *args[i];
    if (text == "-") return {};
    // After "--" the next word is the script even when it begins with a dash; with no next word
    // there is no script to name.
    if (text == "--") return i + 1 < args.size() ? Verdict{CodeFrom::Script, i + 1} : Verdict{};
    if (text.size() < 2 || text[0] != '-') return {CodeFrom::Script, i};
    // tclsh spells its long option with one dash, so its dash words are matched whole and not
    // letter by letter.
    if (text[1] == '-' || (in.name == "tclsh")) {
      const std::string_view option = std::string_view(text).substr(0, text.find('='));
      if (option == "--version" || option == "--help") return {CodeFrom::Prints, 0};
      if (long_in(in.long_code, option, false)) return {};
      // Has to come before the prefix test: --experimental-loader also begins with
      // --experimental-, and taken as a plain flag it would leave its value to be mistaken for the
      // script. For {"--require", "a.js", "b.js"} the value at 1 is skipped and the script is at
      // 2.
      if (long_in(in.long_valued, option, false)) {
        if (text.find('=') == std::string::npos) ++i;
        continue;
      }
      if (long_in(in.long_flags, option, true)) continue;
      return {};
    }
    // Reads a cluster letter by letter: in perl's -lane the l, a and n are flags and e then gives
    // code, so the whole word yields the default Verdict.
    for (std::size_t k = 1; k < text.size(); ++k) {
      const char c = text[k];
      if (in.code.find(c) != std::string_view::npos) return {};
      if (in.module.find(c) != std::string_view::npos) return {CodeFrom::Module, 0};
      if (in.prints.find(c) != std::string_view::npos) return {CodeFrom::Prints, 0};
      // A valued letter ends the cluster, because what follows it is its value: python's -Wignore
      // is complete, while -W takes the next word as well.
      if (in.valued.find(c) != std::string_view::npos) {
        if (k + 1 == text.size()) ++i;  // the value is the next word
        break;
      }
      if (in.flags.find(c) == std::string_view::npos) {
        // perl -l and -0 take an optional octal value, attached.
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 && in.name == "perl") continue;
        return {};
      }
    }
  }
  return {};  // no script: the code comes from the input
}

}  // namespace

// The first list that holds the name decides. The name must be bare and in its exact case:
// "/bin/sh" is in no list and comes out as Other.
Kind kind_of(std::string_view name) {
  if (in({"echo", "printf", "true", "false", ":", "test", "[", "[[", "sleep", "seq", "expr", "basename", "dirname",
          "exit", "return", "shift", "wait", "kill", "jobs", "type", "which", "yes", "nproc", "whoami", "id",
          "uname", "hostname", "date", "tput", "clear", "let", "getconf", "printenv", "logname", "tty", "groups",
          "arch", "factor", "numfmt", "usleep"},
         name)) {
    return Kind::Text;
  }
  if (in({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "wc", "head", "tail", "ls", "file", "stat", "du",
          "diff", "cmp", "less", "more", "nl", "od", "hexdump", "readlink", "realpath", "pwd", "cut", "tr", "column",
          "fold", "rev", "jq", "yq", "tree", "md5sum", "sha1sum", "sha256sum", "sha512sum", "b2sum", "cksum",
          "strings", "nm", "objdump", "readelf", "comm", "look", "zcat", "bzcat", "xzcat", "lsof", "ps", "df",
          "free", "lscpu", "diff3", "sdiff", "colordiff", "fmt", "expand", "unexpand", "tac", "base64",
          "base32", "iconv", "sum", "dircolors", "pgrep", "uptime", "whereis", "locate", "ldd"},
         name)) {
    return Kind::Reader;
  }
  if (in({"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "rbash", "yash", "posh", "tcsh", "csh"}, name)) {
    return Kind::Shell;
  }
  if (in({"awk", "gawk", "mawk", "nawk", "busybox-awk"}, name)) return Kind::Awk;
  // Unlike the lists, this test accepts a version suffix, so python3.11 is an interpreter. It
  // comes after the exact names.
  if (interpreter_of(name) != nullptr) return Kind::Interpreter;
  // Programs that run the program or code their arguments give, or run code of their own that
  // can write anywhere (editors, debuggers, macro processors, databases with shell escapes).
  if (in({"sudo", "doas", "su", "runuser", "env", "nohup", "timeout", "nice", "ionice", "stdbuf", "setsid",
          "chroot", "unshare", "nsenter", "taskset", "chrt", "flock", "watch", "strace", "ltrace", "time",
          "parallel", "fakeroot", "sg", "newgrp", "busybox", "eval", "trap", "setarch", "linux32", "linux64", "i386",
          "x86_64", "uname26", "prlimit", "setpriv", "choom", "valgrind", "gdb", "lldb", "script", "systemd-run",
          "firejail", "bwrap", "proot", "catchsegv", "unbuffer", "rlwrap", "expect", "xvfb-run", "dbus-run-session",
          "numactl", "cgexec", "at", "batch", "tsp", "entr", "sqlite3", "m4", "vim", "vi", "nvim", "view", "vimdiff",
          "ex", "ed", "red", "emacs", "nano", "coproc", "pkexec", "ssh-agent",
          "faketime", "torsocks", "proxychains", "proxychains4", "caffeinate",
          "chronic", "ifne", "Rscript", "julia", "osascript",
          "dtach", "tmux", "screen", "nsjail", "minijail0", "cpulimit", "perf",
          "run-parts"},
         name)) {
    return Kind::Runner;
  }
  return Kind::Other;
}

// In these programs the first operand is a pattern or a program, not a path: in grep a.c b.c only
// b.c is a file. When the text comes through an option, is_text_option() is the test that applies.
bool takes_text_first(std::string_view name) {
  return in({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "jq", "yq", "sed", "look"}, name);
}

// Tells whether the value of an option is plain text, such as a pattern or a commit message, that
// could otherwise look like a path. The option is compared whole, so it has to be passed without
// its value.
bool is_text_option(std::string_view name, std::string_view option) {
  if (in({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "sed"}, name)) {
    return option == "-e" || option == "--regexp" || option == "--expression";
  }
  if (name == "git") return option == "-m" || option == "--message" || option == "--grep" || option == "-S" || option == "-G";
  return false;
}

Verdict interpreter_verdict(std::string_view name, const Args& args, std::size_t from) {
  const Interpreter* in = interpreter_of(name);
  // A name that is no interpreter gets the same default Verdict as code that cannot be traced to a
  // file.
  if (in == nullptr) return {};
  return read_interpreter(*in, args, from);
}

// The shell counterpart of read_interpreter(). For {"-euo", "pipefail", "x.sh"} the cluster holds
// no c, s or i and ends in o, so the word at 1 is skipped and the answer is the script at 2.
Verdict shell_verdict(const Args& args, std::size_t from) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!args[i]) return {};
    const std::string& text = *args[i];
    if (text == "-") return {};
    if (text == "--") return i + 1 < args.size() ? Verdict{CodeFrom::Script, i + 1} : Verdict{};
    // A plus sign also opens an option, since shells switch settings off with it, as in +x.
    if (text.empty() || (text[0] != '-' && text[0] != '+')) return {CodeFrom::Script, i};
    // Long options have to be taken out before the letter test below, where the c in --norc would
    // read as -c.
    if (starts(text, "--")) {
      if (text == "--version" || text == "--help") return {CodeFrom::Prints, 0};
      // These two take a file name as the next word, which would otherwise pass for the script.
      if (text == "--rcfile" || text == "--init-file") ++i;
      continue;
    }
    // -c and -s run text; -i reads it interactively; an option cluster ending in o or O takes
    // the next word as the option's name (bash -euo pipefail).
    if (text.find_first_of("csi", 1) != std::string::npos) return {};
    if (text.back() == 'o' || text.back() == 'O') ++i;
  }
  return {};
}

// Leans towards true: a missing word or an option it does not follow counts as possible writing.
// With no program text at all the answer is false.
bool awk_may_write(const Args& args, std::size_t from) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!args[i]) return true;
    const std::string& text = *args[i];
    if (text == "-F" || text == "-v") {
      ++i;
    } else if (starts(text, "-F") || starts(text, "-v")) {
      continue;
    } else if (!text.empty() && text[0] == '-') {
      return true;  // a program read elsewhere (-f, -e, -i), -W exec, extensions
    } else {
      // The first operand is the program and the words after it are not examined. The test looks
      // at characters, not grammar, so a comparison such as $1 > 5 answers true just like print >
      // "out".
      return text.find_first_of(">|") != std::string::npos || text.find("system") != std::string::npos;
    }
  }
  return false;
}

// Walks the script command by command with one cursor, `i`, which the two helpers also move.
// Patterns, replacements, labels and inserted text have to be stepped over, or a w or e inside
// them would be taken for a command: "/w/d" is false, "s/a/b/w out" is true.
bool sed_script_writes(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_delimited = [&](char delim) {  // up to and past the next unescaped `delim`
    while (i < n && s[i] != delim) {
      // An escaped character is skipped together with its backslash. A backslash at the very end
      // leaves `i` at n + 1, so each later read has to test i < n first.
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i < n) ++i;
  };
  auto to_line_end = [&]() {
    while (i < n && s[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = s[i];
    // Separators, braces, negation and the parts of numeric addresses carry no command: in "1,5p"
    // the first three characters are dropped here and p is the command.
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';' || c == '{' || c == '}' || c == '!' ||
        c == ',' || c == '$' || c == '~' || c == '+' || std::isdigit(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    if (c == '/') {  // an address
      ++i;
      skip_delimited('/');
      while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
      continue;
    }
    // An address with a delimiter of its own: in \,w,d the comma plays the part of the slash, and
    // the w belongs to the pattern.
    if (c == '\\' && i + 1 < n) {
      const char delim = s[i + 1];
      i += 2;
      skip_delimited(delim);
      continue;
    }
    ++i;
    switch (c) {
      case 's': {
        if (i >= n) return false;
        const char delim = s[i++];
        // Two skips pass the pattern and the replacement, so that only the flags after them are
        // searched for w, W and e. "s/w/e/g" leaves just g and is no write.
        skip_delimited(delim);
        skip_delimited(delim);
        while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'w' || s[i] == 'W' || s[i] == 'e') return true;
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= n) return false;
        const char delim = s[i++];
        // Same two parts as s, but y has no flags to search.
        skip_delimited(delim);
        skip_delimited(delim);
        break;
      }
      case 'w':
      case 'W':
      case 'e':
        // As commands these write to a file or, for e, execute one.
        return true;
      case 'r':
      case 'R':
      case 'a':
      case 'i':
      case 'c':
      case '#':
      case ':':
        // Their argument runs to the end of the line, semicolons included, so none of its letters
        // may be read as commands.
        to_line_end();
        break;
      case 'b':
      case 't':
      case 'T':
        while (i < n && s[i] != ';' && s[i] != '\n') ++i;
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

// The first word of `args` from `from` that is not an option, skipping the values of the given
// options.
std::optional<std::size_t> first_operand(const Args& args, std::size_t from,
                                         std::initializer_list<std::string_view> valued) {
  for (std::size_t i = from; i < args.size(); ++i) {
    // A word without a value is returned as an operand, so callers must test args[index] before
    // reading it. For {"-C", "dir", "status"} the value at 1 is skipped and the answer is 2.
    if (!args[i]) return i;
    const std::string& t = *args[i];
    if (t.empty() || t[0] != '-') return i;
    if (in(valued, t)) ++i;
  }
  return std::nullopt;
}

bool any_of_words(const Args& args, std::size_t from, std::initializer_list<std::string_view> words) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!args[i]) continue;
    for (std::string_view w : words) {
      // A long option also matches with its value attached, as --rsh=ssh. The added "=" keeps a
      // longer option that merely begins alike from matching.
      if (*args[i] == w || (starts(w, "--") && starts(*args[i], std::string(w) + "="))) return true;
    }
  }
  return false;
}

}  // namespace

// Answers for programs that are ordinary until an option hands them code or a program to run. A
// program not named below gets false.
bool runs_code_by_option(std::string_view name, const Args& args, std::size_t from) {
  if (name == "make" || name == "gmake") return any_of_words(args, from, {"--eval", "-E"});
  if (name == "cmake") return any_of_words(args, from, {"-P", "-E"});
  if (name == "tar") {
    if (any_of_words(args, from, {"--to-command", "--use-compress-program", "--checkpoint-action", "--info-script",
                                  "--new-volume-script", "--absolute-names"})) {
      return true;
    }
    // -P keeps absolute member names; -I and -F run a program. Short options cluster, and the
    // first word may be a cluster without its dash.
    for (std::size_t i = from; i < args.size(); ++i) {
      if (!args[i] || args[i]->empty() || starts(*args[i], "--")) continue;
      // A word without a dash counts only in first place, as in tar xPf; later ones are file
      // names, where a capital P means nothing.
      if (((*args[i])[0] == '-' || i == from) && args[i]->find_first_of("PIF") != std::string::npos) return true;
    }
    return false;
  }
  if (name == "git") {
    // Looked for in the whole command, before and after the subcommand, because -c can set a
    // configuration value that names a program while --exec belongs to single subcommands.
    if (any_of_words(args, from, {"-c", "--config-env", "--exec-path", "-x", "--exec", "--extcmd", "--upload-pack",
                                  "--receive-pack", "-u"})) {
      return true;
    }
    const std::optional<std::size_t> sub =
        first_operand(args, from, {"-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix"});
    // Two cases in one: no subcommand at all gives false, a subcommand whose word has no value
    // gives true, since it could be one of those below.
    if (!sub || !args[*sub]) return sub.has_value();
    const std::string& s = *args[*sub];
    if (in({"filter-branch", "filter-repo", "difftool", "mergetool", "config", "bisect", "submodule", "daemon",
            "instaweb", "archimport", "cvsimport", "svn", "p4", "send-email", "credential"},
           s)) {
      return true;
    }
    // An interactive rebase opens a to-do list whose exec lines run commands; --exec itself was
    // caught above.
    if (s == "rebase") return any_of_words(args, *sub + 1, {"-i", "--interactive"});
    return false;
  }
  if (name == "rsync") return any_of_words(args, from, {"-e", "--rsh", "--rsync-path"});
  if (name == "zip") return any_of_words(args, from, {"-TT", "--unzip-command"});
  if (name == "xargs" || name == "find") return false;
  if (name == "npx" || name == "bunx") return false;
  return false;
}

// Answers whether the command may leave symbolic links on disk, by unpacking, copying, moving or
// checking out files. Paths resolved before such a command may lead elsewhere after it.
bool may_make_links(std::string_view name, const Args& args, std::size_t from) {
  if (in({"tar", "bsdtar", "unzip", "cpio", "7z", "7za", "7zr", "unsquashfs", "rsync", "mv", "patch", "unar",
          "ar", "dpkg-deb", "rpm2cpio", "pax"},
         name)) {
    if (name == "tar" || name == "bsdtar") {
      // Only extracting makes files; the mode is the first word or an option.
      return any_of_words(args, from, {"-x", "--extract", "--get"}) ||
             (from < args.size() && args[from] &&
              (args[from]->find('x') != std::string::npos || args[from]->find("-x") != std::string::npos));
    }
    return true;
  }
  // A plain cp copies what a link points to; the recursive and no-dereference forms keep links as
  // links, and -s creates them.
  if (name == "cp") {
    for (std::size_t i = from; i < args.size(); ++i) {
      if (!args[i]) continue;
      const std::string& t = *args[i];
      // Long options are kept apart from clusters, or the r in --verbose would count as -r.
      if (starts(t, "--")) {
        if (in({"--recursive", "--archive", "--no-dereference", "--symbolic-link"}, t) || starts(t, "--preserve"))
          return true;
      } else if (t.size() > 1 && t[0] == '-' && t.find_first_of("rRadPs", 1) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  if (name == "git") {
    const std::optional<std::size_t> sub =
        first_operand(args, from, {"-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix"});
    if (!sub || !args[*sub]) return sub.has_value();
    const std::string& s = *args[*sub];
    if (in({"checkout", "switch"}, s)) {
      // A new branch at the current commit changes no file.
      std::size_t operands = 0;
      // `creates` and `operands` together single out the harmless form: git checkout -b topic
      // counts no operand and gives false, git checkout -b topic main counts one and gives true,
      // because another commit's files may be written.
      bool creates = false;
      for (std::size_t i = *sub + 1; i < args.size(); ++i) {
        if (!args[i]) return true;
        const std::string& t = *args[i];
        if (in({"-b", "-B", "-c", "-C", "--orphan"}, t)) {
          creates = true;
          // Steps over the new branch's name, which would otherwise count as an operand.
          ++i;
        } else if (t.empty() || t[0] != '-') {
          ++operands;
        } else if (t != "-q" && t != "--quiet") {
          return true;
        }
      }
      return !(creates && operands == 0);
    }
    // Only these modes touch the working tree; a soft or mixed reset moves the branch or the
    // index.
    if (s == "reset") return any_of_words(args, *sub + 1, {"--hard", "--merge", "--keep"});
    if (s == "stash") {
      const std::optional<std::size_t> verb = first_operand(args, *sub + 1, {});
      // Only list and show leave the files alone. A bare git stash has no verb and gives true, as
      // it saves the changes and resets the tree.
      return !(verb && args[*verb] && in({"list", "show"}, *args[*verb]));
    }
    return in({"restore", "merge", "pull", "rebase", "cherry-pick", "revert", "apply", "am", "clone", "worktree",
               "read-tree", "checkout-index", "sparse-checkout", "submodule", "bisect", "mv", "subtree"},
              s);
  }
  return false;
}

// A name may be known and still be of kind Other, as cd, rm and git are; the list adds those to
// the names kind_of() sorts.
bool is_known_command(std::string_view name) {
  if (kind_of(name) != Kind::Other) return true;
  return in({"cd", "pushd", "popd", "source", ".", "alias", "unalias", "command", "builtin", "exec", "export",
             "declare", "typeset", "local", "readonly", "unset", "set", "shopt", "hash", "enable", "read", "mapfile",
             "readarray", "cat", "rm", "cp", "mv", "mkdir", "rmdir", "touch", "chmod", "chown", "chgrp", "ln", "tee",
             "truncate", "install", "dd", "find", "xargs", "sed", "git", "make", "tar", "rsync", "curl", "wget",
             "npm", "pip", "cargo", "go", "patch", "unlink", "link", "shred", "mkfifo", "sort", "uniq", "mktemp",
             "unzip", "zip", "cmake", "cc", "gcc", "g++", "clang", "ld", "bg", "fg", "disown", "umask", "ulimit",
             "getopts", "pwd", "printf", "echo"},
            name);
}

// Variables through which a shell, loader or tool picks the code it runs, such as NODE_OPTIONS or
// GIT_PAGER. This list and the one in is_blocked_env_name() are separate and neither contains the
// other, so a new name has to be considered for both.
bool steers_code(std::string_view name) {
  if (starts(name, "BASH_FUNC_")) return true;
  return in({"BASH_ENV", "ENV", "PATH", "PS4", "PS0", "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS", "BASH_CMDS",
             "BASH_ALIASES", "BASH_LOADABLES_PATH", "EXECIGNORE", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
             "GCONV_PATH", "PERL5OPT", "PERL5LIB", "PERLLIB", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME",
             "NODE_OPTIONS", "NODE_PATH", "RUBYOPT", "RUBYLIB", "GIT_DIR", "GIT_WORK_TREE", "GIT_EXEC_PATH",
             "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EDITOR", "GIT_PAGER", "GIT_CONFIG", "GIT_CONFIG_GLOBAL",
             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_TEMPLATE_DIR", "EDITOR", "VISUAL", "PAGER", "MAKEFLAGS",
             "MFLAGS", "GNUMAKEFLAGS", "TAR_OPTIONS", "GZIP", "XZ_OPT", "LESSOPEN", "PROMPT_DIRTRIM", "BASH_XTRACEFD"},
            name);
}

bool is_harmless_device(std::string_view path) {
  if (in({"/dev/null", "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/zero", "/dev/urandom",
          "/dev/random", "/dev/full"},
         path)) {
    return true;
  }
  // "/dev/fd/" is 8 characters long, so at least one digit must follow and nothing else may:
  // /dev/fd/3 passes, /dev/fd/3/x does not.
  if (!starts(path, "/dev/fd/") || path.size() == 8) return false;
  return path.find_first_not_of("0123456789", 8) == std::string_view::npos;
}

// Wider than descriptor 0: any path under /dev/fd/ counts, and under /proc/ any that passes
// through fd or fdinfo, such as /proc/self/fd/3.
bool names_standard_input(std::string_view path) {
  if (path == "/dev/stdin" || starts(path, "/dev/fd/")) return true;
  if (!starts(path, "/proc/")) return false;
  const std::size_t fd = path.find("/fd/");
  return fd != std::string_view::npos || path.find("/fdinfo/") != std::string_view::npos;
}

// Whether the output is sure to be one name without slash or blank, so that it can stand as one
// part of a path. `args` holds the words after the program name, and a form not listed gives
// false: uname -a prints several words.
bool prints_one_component(std::string_view name, const std::vector<std::string>& args) {
  if (name == "nproc" || name == "whoami" || name == "hostname") return args.empty();
  if (name == "uname") {
    return args.size() == 1 && in({"-m", "-s", "-r", "-n", "-p", "-i", "-o"}, args[0]);
  }
  if (name == "id") return args.size() == 1 && in({"-u", "-g", "-un", "-gn", "-ru"}, args[0]);
  if (name == "git") {
    // Only rev-parse of HEAD is accepted, as it prints a hash. --abbrev-ref is left out because a
    // branch name may hold a slash, as in feature/x.
    if (args.empty() || args[0] != "rev-parse") return false;
    bool head = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "HEAD") {
        head = true;
      } else if (!(args[i] == "--short" || args[i] == "--verify" || args[i] == "-q" ||
                   (starts(args[i], "--short=") && args[i].find_first_not_of("0123456789", 8) == std::string::npos))) {
        return false;
      }
    }
    return head;
  }
  if (name == "date") {
    bool format = false;
    for (const std::string& a : args) {
      if (a == "-u" || a == "--utc") continue;
      // Exactly one format is allowed, and it needs something after the plus sign. Plain date,
      // with no format, ends in false because its output has blanks.
      if (a.size() < 2 || a[0] != '+' || format) return false;
      format = true;
      // Set by output other than a dot. Without it "+." and "+.." would pass, and those name the
      // current and the parent directory.
      bool printed = false;
      for (std::size_t i = 1; i < a.size(); ++i) {
        const char c = a[i];
        if (c == '%') {
          // Takes the letter after the percent sign along with it, so +%Y-%m-%d passes in three
          // such steps and two hyphens. A percent sign at the end has no letter and fails.
          if (i + 1 == a.size() || std::string_view("YmdHMSsFTyjNuVGgwaAbBpIz%").find(a[i + 1]) == std::string_view::npos) {
            return false;  // %D, %x, %c and kin may print a slash or blanks
          }
          ++i;
          printed = true;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == ':') {
          printed = true;
        } else if (c != '.') {
          return false;
        }
      }
      if (!printed) return false;
    }
    return format;
  }
  return false;
}

}  // namespace qor::bash_permissions::programs
