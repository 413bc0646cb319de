#include "bash_permissions/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "bash_permissions/arity.h"
#include "bash_permissions/path_rules.h"
#include "bash_permissions/programs.h"
#include "bash_permissions/word.h"
#include "parser/fresh_parse.h"
#include "parser/tree_walk.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::bash_permissions::scan {
namespace {

using word::Piece;
using word::Word;

// Beyond this many directories the working directory counts as unknown.
constexpr std::size_t kMaxDirs = 8;
// Nesting the scan follows; a deeper line asks for the default request rather than risk the stack.
constexpr std::uint32_t kMaxDepth = 600;
// Nodes the scan visits for one line, loop bodies scanned again included; beyond it the line asks
// for the default request. Loops nested in loops would otherwise multiply their rounds.
constexpr std::uint64_t kMaxVisits = 1'000'000;
// Directory entries globs may read, and paths the scan may resolve, for the whole line: past either
// the rest of the line's paths are known only at run time. Keeps any line's scan far below a second.
constexpr std::size_t kMaxGlobEntries = 100'000;
constexpr std::size_t kMaxResolvedPaths = 20'000;
// Stands in a path for a substitution's output known to be one plain name.
constexpr std::string_view kComponent = "\x01qor-component\x01";

bool is(TSNode node, std::string_view kind) { return kind == ts_node_type(node); }

bool is_redirect(TSNode node) {
  return is(node, "file_redirect") || is(node, "heredoc_redirect") || is(node, "herestring_redirect");
}

std::string_view node_text(TSNode node, std::string_view source) {
  const std::uint32_t from = ts_node_start_byte(node);
  const std::uint32_t to = ts_node_end_byte(node);
  if (from >= to || to > source.size()) return {};
  return source.substr(from, to - from);
}

// A pattern word or command text as written; text that is not valid UTF-8 counts as empty.
std::string written(std::string_view text) { return text::is_valid_utf8(text) ? std::string(text) : std::string(); }

// ---------------------------------------------------------------------------------------------
// What the scan knows of the shell at one point of the line.

struct Var {
  enum class State : std::uint8_t { Unset, Known, Unknown };
  State state = State::Unknown;
  std::string value;

  static Var of(const std::optional<std::string>& value) {
    return value ? Var{State::Known, *value} : Var{State::Unset, {}};
  }
  static Var known(std::string value) { return {State::Known, std::move(value)}; }
  bool operator==(const Var&) const = default;
};

// The directory the line starts in, normalised on first need. Stands in `Shell::dirs` as the
// empty text.
class StartDir {
 public:
  StartDir(std::string_view text, ScanState& state) : text_(text), state_(state) {}
  const std::string& get() {
    if (!resolved_) {
      resolved_ = text_ == state_.project_root_text ? state_.project_root() : normalize_path_text(text_);
    }
    return *resolved_;
  }

 private:
  std::string text_;
  ScanState& state_;
  std::optional<std::string> resolved_;
};

// What holds for the whole line: shell options that change globbing and splitting wherever they
// are set (GLOBIGNORE turns dotglob on), and the work the scan may still spend.
struct Line {
  bool dotglob = false;
  bool globstar = false;
  bool nocaseglob = false;
  bool ifs_changed = false;
  std::size_t glob_entries_left = kMaxGlobEntries;
  std::size_t paths_left = kMaxResolvedPaths;
  bool spent() const { return glob_entries_left == 0 || paths_left == 0; }
};

struct Shell {
  // The directories the shell may stand in, as its logical PWD; none when it cannot be known.
  std::optional<std::vector<std::string>> dirs;
  StartDir* start = nullptr;
  Line* line = nullptr;
  Var home;
  Var cdpath;
  Var oldpwd;
  // PWD was assigned or unset: $PWD and ~+ no longer name the directory (cd sets it again).
  bool pwd_assigned = false;
  // Plain variables the line set to a known value.
  std::map<std::string, Var, std::less<>> vars;
  // Variables may be changed under other names (namerefs, computed names): none is known.
  bool vars_lost = false;
  // A program ran that may have left links where later paths lead (git checkout, tar -x).
  bool links_made = false;
  // Shell text the scan does not see has run (eval, a trap, a computed command name): from here on
  // neither the directory nor the variables can be known, whatever the line does next.
  bool lost = false;

  bool operator==(const Shell& other) const {
    return dirs == other.dirs && home == other.home && cdpath == other.cdpath && oldpwd == other.oldpwd &&
           pwd_assigned == other.pwd_assigned && vars == other.vars && vars_lost == other.vars_lost &&
           links_made == other.links_made && lost == other.lost;
  }

  const std::string& dir(const std::string& d) const { return d.empty() ? start->get() : d; }

  void forget_everything() {
    dirs.reset();
    home = cdpath = oldpwd = Var{};
    vars.clear();
    pwd_assigned = true;
  }

  void lose() {
    forget_everything();
    lost = true;
  }

  // What the flags say cannot be known is dropped after every change.
  void settle() {
    if (lost) dirs.reset();
    if (lost || vars_lost) {
      home = cdpath = oldpwd = Var{};
      vars.clear();
      pwd_assigned = true;
    }
  }
};

Var merged(const Var& a, const Var& b) { return a == b ? a : Var{}; }

// The state that holds when either `a` or `b` may be the one that ran.
Shell merged(const Shell& a, const Shell& b) {
  Shell out = a;
  if (!a.dirs || !b.dirs) {
    out.dirs.reset();
  } else {
    for (const std::string& dir : *b.dirs) {
      if (std::find(out.dirs->begin(), out.dirs->end(), dir) == out.dirs->end()) out.dirs->push_back(dir);
    }
    if (out.dirs->size() > kMaxDirs) out.dirs.reset();
  }
  out.home = merged(a.home, b.home);
  out.cdpath = merged(a.cdpath, b.cdpath);
  out.oldpwd = merged(a.oldpwd, b.oldpwd);
  out.pwd_assigned = a.pwd_assigned || b.pwd_assigned;
  for (auto it = out.vars.begin(); it != out.vars.end();) {
    const auto other = b.vars.find(it->first);
    it = other != b.vars.end() && other->second == it->second ? std::next(it) : out.vars.erase(it);
  }
  out.links_made = a.links_made || b.links_made;
  out.vars_lost = a.vars_lost || b.vars_lost;
  out.lost = a.lost || b.lost;
  out.settle();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Words after expansion.

// A word's bytes after tilde and parameter expansion, and which of them are still special (came
// from unquoted literal text or an unquoted parameter, so they glob).
struct Expanded {
  std::string text;
  std::vector<bool> active;
};

enum class Outcome { Text, Unknown, Pipe };

bool has_brace_expansion(const Word& word) {
  // Only unquoted literal braces expand; quoted text and parameters inside them do not break the
  // expansion, so they stand as plain bytes here.
  std::vector<char> marks;
  for (const Piece& p : word.pieces) {
    if (p.kind == Piece::Kind::Literal && !p.quoted) {
      marks.insert(marks.end(), p.text.begin(), p.text.end());
    } else {
      marks.push_back('\0');
    }
  }
  bool open = false;
  bool separated = false;  // a "," or ".." since the last "{"
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const char c = marks[i];
    if (c == '{') {
      open = true;
    } else if (open && (c == ',' || (c == '.' && i + 1 < marks.size() && marks[i + 1] == '.'))) {
      separated = true;
    } else if (c == '}') {
      if (separated) return true;
      open = false;
    }
  }
  return false;
}

std::optional<std::string> single_dir(const Shell& sh) {
  if (sh.dirs && sh.dirs->size() == 1) return sh.dir(sh.dirs->front());
  return std::nullopt;
}

// The value of $PWD: the directory, unless the line assigned the variable.
std::optional<std::string> pwd_value(const Shell& sh) {
  if (sh.pwd_assigned) return std::nullopt;
  return single_dir(sh);
}

std::optional<std::string> parameter_value(std::string_view name, const Shell& sh) {
  auto known = [](const Var& v) -> std::optional<std::string> {
    if (v.state == Var::State::Known) return v.value;
    return std::nullopt;
  };
  if (name == "HOME") return known(sh.home);
  if (name == "OLDPWD") return known(sh.oldpwd);
  if (name == "PWD") return pwd_value(sh);
  if (const auto it = sh.vars.find(name); it != sh.vars.end()) return known(it->second);
  return std::nullopt;
}

// Tilde expansion of the word's leading unquoted "~…/" and parameter expansion, as bash does
// them before it globs; HOME, OLDPWD and the working directory come from the shell state.
Outcome expand(const Word& word, const Shell& sh, Expanded& out) {
  out.text.clear();
  out.active.clear();
  for (const Piece& p : word.pieces) {
    if (p.kind == Piece::Kind::Unknown) return Outcome::Unknown;
    if (p.kind == Piece::Kind::Pipe) return Outcome::Pipe;
  }
  if (has_brace_expansion(word)) return Outcome::Unknown;
  const bool ifs_changed = sh.line != nullptr && sh.line->ifs_changed;

  std::size_t skip = 0;  // bytes of the first piece the tilde prefix consumed
  if (!word.pieces.empty()) {
    const Piece& head = word.pieces.front();
    if (head.kind == Piece::Kind::Literal && !head.quoted && !head.text.empty() && head.text[0] == '~') {
      const std::size_t slash = head.text.find('/');
      // A prefix that runs into quoted text or a parameter names no user the scan can know.
      if (slash == std::string::npos && word.pieces.size() > 1) return Outcome::Unknown;
      const std::string_view prefix = std::string_view(head.text).substr(0, slash);
      std::optional<std::string> value;
      if (prefix == "~") {
        // With HOME unset bash takes the user's home from the password database.
        if (sh.home.state == Var::State::Known) value = sh.home.value;
      } else if (prefix == "~+") {
        value = pwd_value(sh);
      } else if (prefix == "~-") {
        value = parameter_value("OLDPWD", sh);
      }
      if (!value) return Outcome::Unknown;
      out.text = *value;
      out.active.assign(out.text.size(), false);
      skip = prefix.size();
    }
  }
  for (std::size_t i = 0; i < word.pieces.size(); ++i) {
    const Piece& p = word.pieces[i];
    if (p.kind == Piece::Kind::Literal) {
      const std::string_view text = std::string_view(p.text).substr(i == 0 ? skip : 0);
      out.text.append(text);
      out.active.insert(out.active.end(), text.size(), !p.quoted);
      continue;
    }
    if (p.kind == Piece::Kind::Component) {
      out.text.append(kComponent);
      out.active.insert(out.active.end(), kComponent.size(), false);
      continue;
    }
    const std::optional<std::string> value = parameter_value(p.text, sh);
    if (!value) return Outcome::Unknown;
    // An unquoted value is split on blanks (or whatever IFS became) into several words.
    if (!p.quoted && (ifs_changed || value->find_first_of(" \t\n") != std::string::npos)) return Outcome::Unknown;
    out.text.append(*value);
    out.active.insert(out.active.end(), value->size(), !p.quoted);
  }
  return Outcome::Text;
}

// What a file word leads to: paths (one per directory the shell may stand in), a path only run
// time knows, or no file at all.
struct Judged {
  Outcome outcome = Outcome::Unknown;
  std::vector<std::string> paths;
};

// Where the first pattern character of an expanded word is (extended patterns included), or the
// word's size.
std::size_t first_glob(const Expanded& e) {
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    if (!e.active[i]) continue;
    const char c = e.text[i];
    if (c == '*' || c == '?' || c == '[') return i;
    if ((c == '+' || c == '@' || c == '!') && i + 1 < e.text.size() && e.active[i + 1] && e.text[i + 1] == '(') return i;
  }
  return e.text.size();
}


// The paths a glob matches now, from `start` for a relative pattern; none when finding them
// would read more than the line may, or globstar may make "**" reach any depth. The matches ".."
// and "." are kept: older shells, or globskipdots off, give them.
std::optional<std::vector<std::string>> glob_matches(const std::string& start, const Expanded& e, Line& line) {
  std::string pattern;
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    if (!e.active[i] && std::strchr("*?[]\\+@!()|", e.text[i]) != nullptr) pattern += '\\';
    pattern += e.text[i];
  }
  if (line.globstar && pattern.find("**") != std::string::npos) return std::nullopt;
  const int flags = FNM_EXTMATCH | (line.dotglob ? 0 : FNM_PERIOD) | (line.nocaseglob ? FNM_CASEFOLD : 0);
  std::vector<std::string> current{pattern[0] == '/' ? std::string("/") : start};
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t slash = std::min(pattern.find('/', i), pattern.size());
    const std::string part = pattern.substr(i, slash - i);
    i = slash + 1;
    if (part.empty()) continue;
    std::vector<std::string> next;
    bool literal_part = true;  // no unescaped pattern character
    for (std::size_t k = 0; k < part.size() && literal_part; ++k) {
      if (part[k] == '\\') {
        ++k;
      } else if (part[k] == '*' || part[k] == '?' || part[k] == '[' ||
                 (std::strchr("+@!", part[k]) != nullptr && k + 1 < part.size() && part[k + 1] == '(')) {
        literal_part = false;
      }
    }
    for (const std::string& dir : current) {
      if (literal_part) {
        std::string name;
        for (std::size_t k = 0; k < part.size(); ++k) name += part[k] == '\\' && k + 1 < part.size() ? part[++k] : part[k];
        next.push_back(join_path(dir, name));
        continue;
      }
      DIR* listing = ::opendir(dir.c_str());
      if (listing == nullptr) continue;
      while (const dirent* entry = ::readdir(listing)) {
        if (line.glob_entries_left == 0) {
          ::closedir(listing);
          return std::nullopt;
        }
        --line.glob_entries_left;
        if (::fnmatch(part.c_str(), entry->d_name, flags) == 0) next.push_back(join_path(dir, entry->d_name));
      }
      ::closedir(listing);
    }
    current = std::move(next);
  }
  return current;
}

// Whether the directory holding a substitution's output, one plain name, lets that name lead
// elsewhere: a link among its entries may be the one named.
bool component_may_lead_out(const std::string& path, Line& line) {
  // Only a last name is asked for by its directory; one name alone is all the scan follows.
  const std::size_t at = path.find(kComponent);
  if (path.find('/', at) != std::string::npos || path.find(kComponent, at + 1) != std::string::npos) return true;
  const std::size_t slash = path.rfind('/', at);
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return errno != ENOENT;
  bool links = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (line.glob_entries_left == 0 || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      links = true;
      break;
    }
    --line.glob_entries_left;
  }
  ::closedir(listing);
  return links;
}

Judged judge_path_word(const Word& word, const Shell& sh) {
  Judged judged;
  Line& line = *sh.line;
  if (line.spent()) return judged;  // Unknown: the line's work is used up
  Expanded e;
  judged.outcome = expand(word, sh, e);
  if (judged.outcome != Outcome::Text) return judged;
  // A glob matches below the directory written before it, and through links: the names it
  // matches now are followed too. One at the start matches in the working directory itself.
  const std::size_t cut = first_glob(e);
  const std::string_view text = std::string_view(e.text).substr(0, cut);
  std::vector<std::string> bases;  // the directories relative text starts from; "" for absolute text
  if (!text.empty() && text[0] == '/') {
    bases.emplace_back();
  } else if (!sh.dirs) {
    judged.outcome = Outcome::Unknown;
    return judged;
  } else {
    for (const std::string& dir : *sh.dirs) bases.push_back(sh.dir(dir));
  }
  for (const std::string& base : bases) {
    std::vector<std::string> reached{base.empty() ? std::string(text) : join_path(base, text)};
    if (cut < e.text.size()) {
      std::optional<std::vector<std::string>> matches = glob_matches(base, e, line);
      if (!matches) {
        judged.outcome = Outcome::Unknown;
        return judged;
      }
      reached.insert(reached.end(), matches->begin(), matches->end());
    }
    for (const std::string& path : reached) {
      if (!path.empty() && path[0] == '/') {
        if (programs::is_harmless_device(clean_absolute(path))) continue;
        if (names_a_process(path)) {
          judged.outcome = Outcome::Unknown;
          return judged;
        }
      }
      if (line.paths_left == 0 || sh.links_made) {
        judged.outcome = Outcome::Unknown;
        return judged;
      }
      --line.paths_left;
      std::string resolved = normalize_path_text(path);
      if (resolved.find(kComponent) != std::string::npos && component_may_lead_out(resolved, line)) {
        judged.outcome = Outcome::Unknown;
        return judged;
      }
      judged.paths.push_back(std::move(resolved));
    }
  }
  return judged;
}

// The literal text of a word after quote removal, if it has one.
std::optional<std::string> literal(const Word& word) {
  if (!word.is_literal()) return std::nullopt;
  return word.literal_text();
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Programs whose every argument but options may name a file they read or change.
bool is_file_command(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "rm",    "cp",     "mv",  ".",        "cat",     "mkdir", "touch", "chmod", "chown", "source",
      "chgrp", "rmdir",  "tee", "truncate", "install", "ln",    "link",  "unlink", "shred", "mkfifo"};
  return one_of(kNames, name);
}

// shopt options that change nothing the scan follows.
bool is_plain_shell_option(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "-s", "-u", "-q", "-p", "nullglob", "failglob", "extglob", "nocasematch", "inherit_errexit"};
  return one_of(kNames, name);
}


// ---------------------------------------------------------------------------------------------
// The walk.

class Scanner {
 public:
  Scanner(std::string_view source, TSNode root, ScanState& state) : source_(source), root_(root), state_(state) {}

  void run(Shell& sh) {
    sh.vars_lost = names_variables_indirectly();
    read_line_options(*sh.line);
    sh.settle();
    statement(root_, sh);
  }
  bool too_deep() const { return too_deep_; }
  bool saw_command() const { return saw_command_; }

 private:
  // What calling a function does to the shell.
  enum class Body : std::uint8_t { Stays, Moves, Loses };

  struct Depth {
    explicit Depth(Scanner& s) : s_(s) {
      if (++s_.depth_ > kMaxDepth || ++s_.visits_ > kMaxVisits) s_.too_deep_ = true;
    }
    ~Depth() { --s_.depth_; }
    Scanner& s_;
  };

  // ---- statements

  void statement(TSNode node, Shell& sh) {
    Depth guard(*this);
    if (too_deep_) return;
    const std::string_view kind = ts_node_type(node);
    if (kind == "command") {
      command(node, TSNode{}, sh);
    } else if (kind == "redirected_statement") {
      redirected(node, sh);
    } else if (kind == "program" || kind == "compound_statement" || kind == "do_group" || kind == "else_clause" ||
               kind == "negated_command") {
      block(node, 0, sh);
    } else if (kind == "subshell") {
      Shell inner = sh;
      block(node, 0, inner);
    } else if (kind == "pipeline") {
      pipeline(node, sh);
    } else if (kind == "list") {
      list(node, sh);
    } else if (kind == "if_statement") {
      if_statement(node, sh);
    } else if (kind == "while_statement" || kind == "for_statement" || kind == "c_style_for_statement") {
      loop(node, sh);
    } else if (kind == "case_statement") {
      case_statement(node, sh);
    } else if (kind == "function_definition") {
      function_definition(node, sh);
    } else if (kind == "variable_assignment") {
      assignment(node, sh);
    } else if (kind == "variable_assignments" || kind == "declaration_command") {
      declaration(node, sh);
    } else if (kind == "unset_command") {
      unset(node, sh);
    } else {
      nested(node, sh);
    }
    sh.settle();
  }

  bool is_statement(TSNode node) const {
    static constexpr std::array<std::string_view, 17> kKinds = {
        "command",          "redirected_statement", "compound_statement", "subshell",        "pipeline",
        "list",             "if_statement",         "while_statement",    "for_statement",   "c_style_for_statement",
        "case_statement",   "function_definition",  "negated_command",    "variable_assignment",
        "variable_assignments", "declaration_command", "unset_command"};
    return std::find(kKinds.begin(), kKinds.end(), std::string_view(ts_node_type(node))) != kKinds.end();
  }

  // Statements one after another; one followed by "&" runs in the background, in a subshell.
  void block(TSNode node, std::uint32_t from, Shell& sh) {
    const std::uint32_t count = ts_node_child_count(node);
    for (std::uint32_t i = from; i < count; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) continue;
      const bool background = i + 1 < count && is(ts_node_child(node, i + 1), "&");
      if (background) {
        Shell inner = sh;
        statement(child, inner);
      } else {
        statement(child, sh);
      }
    }
  }

  void pipeline(TSNode node, Shell& sh) {
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) continue;
      Shell inner = sh;
      statement(child, inner);
    }
  }

  // a && b, a || b: b may not run, and after a failed a it starts where a left off or before it.
  void list(TSNode node, Shell& sh) {
    const Shell before = sh;
    bool seen_left = false;
    bool either = false;  // "||": b runs after a failed
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) {
        either = is(child, "||");
        continue;
      }
      if (!seen_left && i == 0) {
        statement(child, sh);
        seen_left = true;
        continue;
      }
      Shell right = either ? merged(before, sh) : sh;
      statement(child, right);
      sh = merged(merged(before, sh), right);
    }
  }

  // Conditions run in turn until one holds; then its branch runs. Without an else no branch may
  // run at all.
  void if_statement(TSNode node, Shell& sh) {
    Shell cond = sh;
    std::optional<Shell> out;
    bool had_else = false;
    chain(node, cond, out, had_else);
    Shell result = had_else ? (out ? *out : cond) : (out ? merged(*out, cond) : cond);
    sh = std::move(result);
  }

  void chain(TSNode node, Shell& cond, std::optional<Shell>& out, bool& had_else) {
    std::optional<Shell> branch;
    auto finish = [&]() {
      if (branch) out = out ? merged(*out, *branch) : *branch;
      branch.reset();
    };
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is(child, "then")) {
        branch = cond;
      } else if (is(child, "elif_clause")) {
        finish();
        chain(child, cond, out, had_else);
      } else if (is(child, "else_clause")) {
        finish();
        Shell other = cond;
        block(child, 0, other);
        out = out ? merged(*out, other) : other;
        had_else = true;
      } else if (ts_node_is_named(child)) {
        statement(child, branch ? *branch : cond);
      }
    }
    finish();
  }

  // A body that runs any number of times: scanned again from every state an earlier round left,
  // until no new state appears.
  void loop(TSNode node, Shell& sh) {
    Shell in = sh;
    for (int round = 0;; ++round) {
      Shell s = in;
      for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
        const TSNode child = ts_node_child(node, i);
        if (!ts_node_is_named(child)) continue;
        const char* field = ts_node_field_name_for_child(node, i);
        if (field && std::strcmp(field, "variable") == 0) {
          assign_unknown(node_text(child, source_), s);
        } else if (field && std::strcmp(field, "value") == 0) {
          nested(child, s);
        } else if (is(child, "do_group") || is_statement(child)) {
          statement(child, s);
        } else {
          nested(child, s);
        }
      }
      Shell next = merged(in, s);
      if (next == in) break;
      in = std::move(next);
      if (round == 3) in.forget_everything();
    }
    sh = in;
  }

  void case_statement(TSNode node, Shell& sh) {
    Shell value_state = sh;
    Shell out = sh;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) continue;
      if (!is(child, "case_item")) {
        nested(child, value_state);
        continue;
      }
      Shell item = value_state;
      for (std::uint32_t j = 0, m = ts_node_child_count(child); j < m; ++j) {
        const TSNode part = ts_node_child(child, j);
        if (!ts_node_is_named(part)) continue;
        const char* field = ts_node_field_name_for_child(child, j);
        if (field && std::strcmp(field, "value") == 0) {
          nested(part, item);
        } else {
          statement(part, item);
        }
      }
      out = merged(out, item);
    }
    sh = merged(out, value_state);
  }

  // The body runs whenever the function is called, maybe after the line has moved elsewhere; a
  // body that moves the shell leaves it unknown from the definition on.
  void function_definition(TSNode node, Shell& sh) {
    Shell inner = sh;
    if (line_moves_shell()) inner.dirs.reset();
    // The variables may have changed by the time it is called.
    inner.home = inner.cdpath = inner.oldpwd = Var{};
    inner.pwd_assigned = true;
    const Shell start = inner;
    const std::uint64_t changes_before = shell_changes_;
    std::vector<TSNode> trailing;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      const char* field = ts_node_field_name_for_child(node, i);
      if (field && std::strcmp(field, "body") == 0) statement(child, inner);
      // Redirects written after the body apply at every call.
      if (is_redirect(child)) {
        judge_redirect(child, start);
        redirect_contents(child, start, trailing);
      }
    }
    const bool moved = !(inner == start) || shell_changes_ != changes_before;
    for (TSNode t : trailing) trailing_statement(t, sh);
    if (moved) sh.forget_everything();
    const TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (!ts_node_is_null(name)) {
      const std::string fname(node_text(name, source_));
      // A later command of that name, and any program's grant, may run the body instead.
      if (names_a_command(fname)) push_request(state_, default_permission_request());
      functions_[fname] = inner.lost ? Body::Loses : moved ? Body::Moves : Body::Stays;
    }
  }

  static bool names_a_command(const std::string& name) {
    if (programs::is_known_command(name)) return true;
    if (name.find('/') != std::string::npos) return true;
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (::access((dir + name).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  // Whether the line may move the shell: cd and its kin, shell text run here, bash's own runners
  // of builtins, options, computed names.
  bool line_moves_shell() {
    if (moves_shell_) return *moves_shell_;
    bool moves = false;
    parser::walk_preorder(root_, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
      if (!is(n, "command")) return parser::Walk::Descend;
      const TSNode name = ts_node_child_by_field_name(n, "name", 4);
      if (!ts_node_is_null(name)) {
        const std::optional<std::string> text = literal(word::read_word(name, source_));
        static constexpr std::array<std::string_view, 11> kMovers = {
            "cd", "pushd", "popd", "source", ".", "eval", "builtin", "command", "trap", "shopt", "set"};
        if (!text || one_of(kMovers, *text)) {
          moves = true;
          return parser::Walk::Stop;
        }
      }
      return parser::Walk::Descend;
    });
    moves_shell_ = moves;
    return moves;
  }

  // Whether the line may set a variable under a name the scan does not read: a nameref, a name
  // only run time knows, arithmetic (which also assigns through the values it reads: x='HOME=1';
  // ((x))), a ${X:=…} default.
  bool names_variables_indirectly() {
    bool found = false;
    parser::walk_preorder(root_, parser::kMaxWalkDepth, [&](TSNode node, std::uint32_t) {
      const std::string_view kind = ts_node_type(node);
      if (kind == "arithmetic_expansion" || kind == "c_style_for_statement" || kind == "subscript") {
        found = true;
      } else if (kind == "compound_statement") {
        found = ts_node_child_count(node) > 0 && is(ts_node_child(node, 0), "((");
      } else if (kind == "expansion") {
        for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n && !found; ++i) {
          const TSNode child = ts_node_child(node, i);
          found = !ts_node_is_named(child) && (is(child, "=") || is(child, ":="));
        }
      } else if (kind == "declaration_command" || kind == "unset_command") {
        for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n && !found; ++i) {
          const TSNode child = ts_node_child(node, i);
          if (!ts_node_is_named(child) || is(child, "variable_assignment") || is(child, "variable_name")) continue;
          const std::optional<std::string> text = literal(word::read_word(child, source_));
          found = !text || (kind == "declaration_command" && !text->empty() && ((*text)[0] == '-' || (*text)[0] == '+') &&
                            text->find('n') != std::string::npos);
        }
      } else if (kind == "command") {
        std::vector<std::optional<std::string>> words;
        for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
          const TSNode child = ts_node_child(node, i);
          if (word::is_word_kind(ts_node_type(child))) words.push_back(literal(word::read_word(child, source_)));
        }
        static constexpr std::array<std::string_view, 9> kSetters = {
            "declare", "typeset", "local", "readonly", "export", "let", "builtin", "command", "unset"};
        static constexpr std::array<std::string_view, 5> kReaders = {"read", "mapfile", "readarray", "printf",
                                                                     "getopts"};
        if (!words.empty() && words[0]) {
          const std::string_view name = *words[0];
          if (one_of(kSetters, name)) found = true;
          if (one_of(kReaders, name)) {
            found = std::any_of(words.begin(), words.end(), [](const auto& w) { return !w; });
          }
        }
      }
      return found ? parser::Walk::Stop : parser::Walk::Descend;
    });
    return found;
  }

  // Options that change globbing or splitting wherever the line sets them: the scan takes them as
  // on for the whole line. GLOBIGNORE set to anything turns dotglob on.
  void read_line_options(Line& line) {
    parser::walk_preorder(root_, parser::kMaxWalkDepth, [&](TSNode node, std::uint32_t) {
      if (is(node, "variable_assignment")) {
        const TSNode n = ts_node_child_by_field_name(node, "name", 4);
        const std::string_view name = ts_node_is_null(n) ? std::string_view() : node_text(n, source_);
        if (name.rfind("GLOBIGNORE", 0) == 0) line.dotglob = true;
        if (name.rfind("IFS", 0) == 0) line.ifs_changed = true;
      } else if (is(node, "command")) {
        bool shopt = false;
        for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
          const TSNode child = ts_node_child(node, i);
          if (!word::is_word_kind(ts_node_type(child))) continue;
          const std::optional<std::string> text = literal(word::read_word(child, source_));
          if (!text) continue;
          if (*text == "shopt") shopt = true;
          if (*text == "GLOBIGNORE" || *text == "dotglob" || (!shopt && text->rfind("GLOBIGNORE=", 0) == 0)) line.dotglob = true;
          if (*text == "globstar") line.globstar = true;
          if (*text == "nocaseglob") line.nocaseglob = true;
          if (*text == "IFS" || text->rfind("IFS=", 0) == 0) line.ifs_changed = true;
        }
      }
      return parser::Walk::Descend;
    });
  }

  // ---- variables

  // The value an assignment gives, when the scan can know it. Assignment values are not split or
  // globbed, only tilde- and parameter-expanded.
  std::optional<std::string> assigned_value(TSNode node, const Shell& sh) {
    const TSNode op = ts_node_child(node, 1);
    if (ts_node_is_null(op) || !is(op, "=")) return std::nullopt;  // +=, arrays
    const TSNode value = ts_node_child_by_field_name(node, "value", 5);
    if (ts_node_is_null(value)) return std::string();
    if (!word::is_word_kind(ts_node_type(value))) return std::nullopt;
    Expanded e;
    if (expand(word::read_word(value, source_), sh, e) != Outcome::Text) return std::nullopt;
    return e.text;
  }

  // The followed variable an assignment to `name` sets, if any. An element ("HOME[0]", element 0
  // being the variable itself) leaves it unknown at once; PWD only stops naming the directory.
  Var* steering_var(std::string_view name, Shell& sh) {
    const std::string_view base = name.substr(0, name.find('['));
    if (base == "HOME" || base == "CDPATH" || base == "OLDPWD" || base == "PWD") ++shell_changes_;
    Var* var = nullptr;
    if (base == "HOME") var = &sh.home;
    if (base == "CDPATH") var = &sh.cdpath;
    if (base == "OLDPWD") var = &sh.oldpwd;
    if (base == "PWD") sh.pwd_assigned = true;
    if (var && base != name) {
      *var = Var{};
      return nullptr;
    }
    return var;
  }

  void assign_unknown(std::string_view name, Shell& sh) {
    if (Var* var = steering_var(name, sh)) *var = Var{};
    if (const auto it = sh.vars.find(name.substr(0, name.find('['))); it != sh.vars.end()) sh.vars.erase(it);
  }

  void assignment(TSNode node, Shell& sh) {
    const TSNode value = ts_node_child_by_field_name(node, "value", 5);
    if (!ts_node_is_null(value)) nested(value, sh);
    const TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (ts_node_is_null(name)) return;
    const std::string_view text_name = node_text(name, source_);
    steering_assignment(text_name);
    if (Var* var = steering_var(text_name, sh)) {
      const std::optional<std::string> text = assigned_value(node, sh);
      *var = text ? Var::known(*text) : Var{};
      return;
    }
    assign_unknown(text_name, sh);
    if (sh.vars_lost || sh.lost || text_name.find('[') != std::string_view::npos) return;
    if (const std::optional<std::string> text = assigned_value(node, sh)) sh.vars[std::string(text_name)] = Var::known(*text);
  }

  // A variable that makes later programs run code from elsewhere, or renames commands: what runs
  // is no longer what the line names.
  void steering_assignment(std::string_view name) {
    if (programs::steers_code(name.substr(0, name.find('[')))) unseen_command();
  }

  // export/declare/local/readonly/typeset, and several assignments in a row.
  void declaration(TSNode node, Shell& sh) {
    const bool local = ts_node_child_count(node) > 0 && is(ts_node_child(node, 0), "local");
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is(child, "variable_assignment")) {
        assignment(child, sh);
      } else if (is(child, "variable_name")) {
        if (local) assign_unknown(node_text(child, source_), sh);
      } else if (ts_node_is_named(child)) {
        nested(child, sh);
      }
    }
  }

  void unset(TSNode node, Shell& sh) {
    bool options = false;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is(child, "word")) options = true;
    }
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) continue;
      if (is(child, "variable_name")) {
        if (Var* var = steering_var(node_text(child, source_), sh)) *var = options ? Var{} : Var{Var::State::Unset, {}};
      } else if (!is(child, "word")) {
        nested(child, sh);
      }
    }
  }

  // ---- what runs inside words

  // Commands inside substitutions and here-documents, and redirects the statements did not
  // judge. They run before the statement they sit in, and change nothing outside themselves.
  void nested(TSNode node, const Shell& sh) {
    Depth guard(*this);
    if (too_deep_) return;
    const std::string_view text = node_text(node, source_);
    // Commands the grammar does not show: backquotes in a here-document body, and backquotes
    // inside backquotes, whose escapes the grammar reads as words.
    if ((is(node, "heredoc_body") && text.find('`') != std::string_view::npos) ||
        (is(node, "command_substitution") && text.starts_with('`') && text.find('\\') != std::string_view::npos)) {
      unseen_command();
    }
    if (is(node, "command_substitution") || is(node, "process_substitution")) {
      Shell inner = sh;
      block(node, 0, inner);
      return;
    }
    if (is_redirect(node)) {
      std::vector<TSNode> trailing;
      judge_redirect(node, sh);
      redirect_contents(node, sh, trailing);
      Shell inner = sh;
      for (TSNode t : trailing) trailing_statement(t, inner);
      return;
    }
    if (is_statement(node)) {
      Shell inner = sh;
      statement(node, inner);
      return;
    }
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) nested(ts_node_child(node, i), sh);
  }

  // The rest of the line written after a here-document operator ("cat <<EOF | rm x", "… && cd
  // a"): the grammar files it under the redirect, but it runs after the command.
  void trailing_statement(TSNode node, Shell& sh) {
    if (is(node, "list")) {
      for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
        const TSNode child = ts_node_child(node, i);
        if (!ts_node_is_named(child)) continue;
        Shell maybe = sh;
        statement(child, maybe);
        sh = merged(sh, maybe);
      }
    } else {
      statement(node, sh);
    }
  }

  // ---- redirects

  // The redirect's targets, and those of the redirects nested in it.
  void judge_redirect(TSNode node, const Shell& sh) {
    bool duplicate = false;  // >&N, <&N, >&-: a descriptor, not a file
    bool output = false;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) {
        const std::string_view op = ts_node_type(child);
        duplicate = op == ">&" || op == "<&";
        output = op.find('>') != std::string_view::npos;
        continue;
      }
      if (is_redirect(child)) {
        judge_redirect(child, sh);
        continue;
      }
      const char* field = ts_node_field_name_for_child(node, i);
      const bool target = is(node, "herestring_redirect") || (field && std::strcmp(field, "destination") == 0);
      if (!target || !word::is_word_kind(ts_node_type(child))) continue;
      const Word w = word::read_word(child, source_);
      if (duplicate) {
        const std::optional<std::string> text = literal(w);
        if (text && (*text == "-" || (!text->empty() && text->find_first_not_of("0123456789") == std::string::npos)))
          continue;
      }
      const bool was_recording = recording_;
      recording_ = output;
      add_judged(judge_path_word(w, sh));
      recording_ = was_recording;
    }
  }

  // What runs inside a redirect: substitutions in its words and here-document body, and, handed
  // back in `trailing`, statements the grammar files under a here-document operator though they
  // continue the line ("cat <<EOF | rm x", "cat <<EOF && cd a").
  void redirect_contents(TSNode node, const Shell& sh, std::vector<TSNode>& trailing) {
    // A quoted delimiter (<<'EOF', <<"EOF", <<\EOF) leaves the body as written: nothing in it runs.
    bool literal_body = false;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is(child, "heredoc_start")) literal_body = node_text(child, source_).find_first_of("'\"\\") != std::string_view::npos;
    }
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (literal_body && is(child, "heredoc_body")) continue;
      if (is_redirect(child)) {
        redirect_contents(child, sh, trailing);
      } else if (is_statement(child)) {
        trailing.push_back(child);
      } else {
        nested(child, sh);
      }
    }
  }

  // A command runs that the scan cannot read: it may be any, writing anywhere.
  void unseen_command() {
    push_request(state_, default_permission_request());
    add_unresolved_path_request(state_);
  }

  void add_judged(const Judged& judged) {
    switch (judged.outcome) {
      case Outcome::Unknown:
        add_unresolved_path_request(state_);
        break;
      case Outcome::Text:
        for (const std::string& path : judged.paths) {
          add_external_directory_request(state_, path);
          if (recording_) written_.insert(path);
        }
        break;
      case Outcome::Pipe:
        break;
    }
  }

  void redirected(TSNode node, Shell& sh) {
    const TSNode body = ts_node_child_by_field_name(node, "body", 4);
    if (!ts_node_is_null(body) && is(body, "command")) {
      command(body, node, sh);
      return;
    }
    // A compound body: its redirects are set up before it runs, and judged in tree order after
    // its own requests.
    const Shell before = sh;
    if (!ts_node_is_null(body)) statement(body, sh);
    std::vector<TSNode> trailing;
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is_redirect(child)) judge_redirect(child, before);
    }
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (is_redirect(child)) redirect_contents(child, before, trailing);
    }
    for (TSNode t : trailing) trailing_statement(t, sh);
  }

  // ---- one simple command

  // A simple command's name, arguments, assignments and redirects, those of its statement
  // included.
  struct CommandParts {
    TSNode name{};
    std::vector<TSNode> args;
    std::vector<TSNode> assigns;
    std::vector<TSNode> redirects;
  };

  static CommandParts parts_of(TSNode cmd, TSNode stmt) {
    CommandParts parts;
    for (std::uint32_t i = 0, n = ts_node_child_count(cmd); i < n; ++i) {
      const TSNode child = ts_node_child(cmd, i);
      const char* field = ts_node_field_name_for_child(cmd, i);
      if (is(child, "variable_assignment")) {
        parts.assigns.push_back(child);
      } else if (is_redirect(child)) {
        parts.redirects.push_back(child);
      } else if (field && std::strcmp(field, "name") == 0) {
        parts.name = child;
      } else if (field && std::strcmp(field, "argument") == 0) {
        parts.args.push_back(child);
      }
    }
    if (!ts_node_is_null(stmt)) {
      for (std::uint32_t i = 0, n = ts_node_child_count(stmt); i < n; ++i) {
        const TSNode child = ts_node_child(stmt, i);
        if (is_redirect(child)) parts.redirects.push_back(child);
      }
    }
    return parts;
  }

  // The words as written, for the patterns and the prefix.
  std::vector<std::string> written_words(const CommandParts& parts) const {
    std::vector<std::string> words;
    if (!ts_node_is_null(parts.name)) words.push_back(written(node_text(parts.name, source_)));
    for (TSNode arg : parts.args) {
      const std::string_view kind = ts_node_type(arg);
      if (kind == "word" || kind == "string" || kind == "raw_string" || kind == "concatenation") {
        words.push_back(written(node_text(arg, source_)));
      }
    }
    return words;
  }

  void command(TSNode cmd, TSNode stmt, Shell& sh) {
    saw_command_ = true;
    const CommandParts parts = parts_of(cmd, stmt);
    const std::vector<std::string> words = written_words(parts);
    // The words as bash reads them.
    std::vector<Word> models;
    models.reserve(parts.args.size());
    for (TSNode arg : parts.args) models.push_back(word::read_word(arg, source_));
    std::optional<std::string> role;
    CommandRun run;
    if (!ts_node_is_null(parts.name)) {
      role = literal(word::read_word(parts.name, source_));
      run.dynamic_name = !role;
    }
    const std::string_view r = role ? std::string_view(*role) : std::string_view();
    run.role = r;

    const Shell before = sh;
    for (TSNode a : parts.assigns) {
      const TSNode n = ts_node_child_by_field_name(a, "name", 4);
      if (!ts_node_is_null(n)) steering_assignment(node_text(n, source_));
    }
    if (const auto function = role ? functions_.find(*role) : functions_.end(); function != functions_.end())
      run.function = &function->second;
    // A computed name may be any program, with any arguments.
    if (run.dynamic_name) add_unresolved_path_request(state_);
    if (run.function) {
      // Its body was judged where it was defined.
    } else if (r == "cd" || r == "pushd") {
      run.after = change_directory(r == "pushd", models, parts.assigns, sh);
    } else if (!ts_node_is_null(parts.name)) {
      run.program = program_of(r, models);
      if (run.program.by_path) judge_script(word::read_word(parts.name, source_), sh, false);
      judge_program(run.program, models, sh);
      // What runs is not the name the request shows: the runner's grant would cover anything.
      if (run.program.nested || renames_commands(run.program, models)) unseen_command();
    }

    for (TSNode redirect : parts.redirects) judge_redirect(redirect, before);

    if (!ts_node_is_null(parts.name) && r != "cd" && r != "pushd" && r != "popd") {
      const TSNode statement_node = ts_node_is_null(stmt) ? cmd : stmt;
      const std::string text = written(text::trim_whitespace(node_text(statement_node, source_)));
      arity::add_command_request(state_, text, words);
      const std::string& inner_name = run.program.name;
      if (run.program.inner && run.program.known && run.program.from > 0 && run.program.from < words.size() &&
          inner_name != "cd" && inner_name != "pushd" && inner_name != "popd") {
        // The program bash's own runner starts, asked for by its own name.
        std::vector<std::string> inner(words.begin() + static_cast<std::ptrdiff_t>(run.program.from), words.end());
        std::string inner_text;
        for (const std::string& w : inner) inner_text += (inner_text.empty() ? "" : " ") + w;
        arity::add_command_request(state_, inner_text, inner);
      }
      if (r == "xargs") xargs(words, models, sh);
    }

    for (std::uint32_t i = 0, n = ts_node_child_count(cmd); i < n; ++i) {
      const TSNode child = ts_node_child(cmd, i);
      if (!is_redirect(child)) nested(child, before);
    }
    std::vector<TSNode> trailing;
    for (TSNode redirect : parts.redirects) redirect_contents(redirect, before, trailing);

    follow_shell_change(std::move(run), models, sh);
    for (TSNode t : trailing) trailing_statement(t, sh);
  }

  // The program a command runs and where its arguments start: the name itself, the last component
  // of a path to a program, or the command after bash's own command, builtin, exec and time.
  struct Program {
    std::string name;
    std::size_t from = 0;
    bool known = true;  // false: named by a word only run time knows
    bool inner = false;   // reached through command, builtin, exec or time
    bool nested = false;  // through more than one of them
    bool by_path = false;  // named by a path, not looked up
  };

  static Program program_of(std::string_view role, const std::vector<Word>& models, std::size_t from = 0) {
    Program out{std::string(role), from, true};
    // bash's own runners, one in another: command exec, builtin command, command command.
    while (out.name == "command" || out.name == "builtin" || out.name == "exec" || out.name == "time") {
      const std::string runner = out.name;
      std::size_t i = out.from;
      for (; i < models.size(); ++i) {
        const std::optional<std::string> text = literal(models[i]);
        if (!text) return {{}, 0, false};
        if (text->empty() || (*text)[0] != '-') break;
        if (runner == "exec" && *text == "-a") ++i;  // the name to run it under
        if (runner == "command" && text->find_first_of("vV") != std::string::npos) return {{}, 0, true};  // a lookup
      }
      if (i >= models.size()) return {{}, 0, true};
      out.name = *literal(models[i]);
      out.from = i + 1;
      out.nested = out.inner;
      out.inner = true;
    }
    const std::size_t slash = out.name.rfind('/');
    if (slash != std::string::npos) {
      out.by_path = true;
      out.name.erase(0, slash + 1);
      if (out.name == "source") out.name.clear();  // a script of that name; "." is no program either
    }
    return out;
  }

  // What a simple command was found to run, for what it leaves of the shell.
  struct CommandRun {
    std::string_view role;  // its name as a literal; empty when it has none
    bool dynamic_name = false;
    // A function the line defined; read once the command's nested parts were scanned, as they may
    // define it again.
    const Body* function = nullptr;
    std::optional<Shell> after;    // where cd or pushd leads
    Program program;
  };

  // The shell after the command: moved by cd, pushd, popd or a function that moves it, lost after
  // a program the scan cannot follow, or with the variables that read and its kin set unknown.
  void follow_shell_change(CommandRun run, const std::vector<Word>& models, Shell& sh) {
    const Program& program = run.program;
    if (program.known && !program.name.empty()) {
      programs::Args args;
      for (const Word& w : models) args.push_back(literal(w));
      if (programs::may_make_links(program.name, args, program.from)) sh.links_made = true;
    }
    if (run.after) {
      sh = std::move(*run.after);
      ++shell_changes_;
    } else if (run.function) {
      if (*run.function != Body::Stays) ++shell_changes_;
      if (*run.function == Body::Moves) sh.forget_everything();
      if (*run.function == Body::Loses) sh.lose();
    } else if (run.dynamic_name || !program.known || changes_this_shell(program, models)) {
      sh.lose();
      ++shell_changes_;
    } else if (run.role == "popd") {
      // Back to a directory pushed before the line.
      sh.dirs.reset();
      sh.oldpwd = Var{};
      ++shell_changes_;
    } else if (program.name == "cd" || program.name == "pushd" || program.name == "popd") {
      sh.forget_everything();  // builtin cd, command cd
      ++shell_changes_;
    } else if (program.name == "read" || program.name == "mapfile" || program.name == "readarray" ||
               program.name == "printf" || program.name == "getopts") {
      for (const Word& w : models) {
        if (const std::optional<std::string> text = literal(w)) assign_unknown(*text, sh);
      }
    }
  }

  // The requests for what the program may read or write: every word that reads as a path, or the
  // unresolved path when it runs code the scan does not see.
  void judge_program(const Program& program, const std::vector<Word>& models, const Shell& sh) {
    const std::string& name = program.name;
    if (!program.known) {
      add_unresolved_path_request(state_);
      return;
    }
    // cd reached through builtin or command: where it leads is followed as lost, not asked.
    if (name.empty() || name == "cd" || name == "pushd" || name == "popd") return;
    programs::Args args;
    args.reserve(models.size());
    for (const Word& w : models) args.push_back(literal(w));
    const programs::Kind kind = programs::kind_of(name);
    using programs::Kind;
    if (kind == Kind::Runner) {
      if (!(name == "env" && !env_runs_program(models, program.from))) add_unresolved_path_request(state_);
      return;
    }
    if (kind == Kind::Shell || kind == Kind::Interpreter) {
      const programs::Verdict verdict = kind == Kind::Shell ? programs::shell_verdict(args, program.from)
                                                            : programs::interpreter_verdict(name, args, program.from);
      switch (verdict.from) {
        case programs::CodeFrom::Unseen:
          add_unresolved_path_request(state_);
          return;
        case programs::CodeFrom::Prints:
          return;
        case programs::CodeFrom::Module:
          judge_working_directory(sh);
          judge_words(models, program.from, sh, name, kind);
          return;
        case programs::CodeFrom::Script:
          judge_working_directory(sh);
          judge_script(models[verdict.script], sh, true);
          judge_words(models, verdict.script + 1, sh, name, kind);
          return;
      }
    }
    if (kind == Kind::Awk) {
      if (programs::awk_may_write(args, program.from)) {
        add_unresolved_path_request(state_);
        return;
      }
      // The program text first, then the files it reads.
      std::size_t i = program.from;
      while (i < args.size() && args[i] && !args[i]->empty() && (*args[i])[0] == '-') i += (*args[i] == "-F" || *args[i] == "-v") ? 2 : 1;
      judge_words(models, i + 1, sh, name, Kind::Reader);
      return;
    }
    if (((name == "mapfile" || name == "readarray") && mapfile_runs_code(args, program.from)) ||
        programs::runs_code_by_option(name, args, program.from)) {
      add_unresolved_path_request(state_);
      return;
    }
    if (name == "source" || name == ".") {
      std::size_t i = program.from;
      if (i < args.size() && args[i] && *args[i] == "--") ++i;
      if (i < models.size()) judge_script(models[i], sh, true);
      judge_words(models, i + 1, sh, name, kind);
      return;
    }
    const bool writes = kind != Kind::Reader && kind != Kind::Text;
    const bool was_recording = recording_;
    recording_ = writes;
    if (is_file_command(name) || name == "sed") {
      judge_file_arguments(models, program.from, sh, name);
    } else if (name == "find") {
      judge_find(models, program.from, sh);
    } else if (kind != Kind::Text) {
      if (kind == Kind::Other) judge_working_directory(sh);
      judge_words(models, program.from, sh, name, kind);
    }
    recording_ = was_recording;
  }

  // alias NAME=…, hash -p, enable: a later command of any name may run something else.
  static bool renames_commands(const Program& program, const std::vector<Word>& models) {
    const std::string& name = program.name;
    if (name == "coproc" || name == "enable") return true;
    for (std::size_t i = program.from; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (name == "alias" && (!text || text->find('=') != std::string::npos)) return true;
      if (name == "hash" && (!text || text->rfind("-p", 0) == 0)) return true;
    }
    return false;
  }

  static bool mapfile_runs_code(const programs::Args& args, std::size_t from) {
    for (std::size_t i = from; i < args.size(); ++i) {
      if (!args[i]) return true;
      if (args[i]->size() > 1 && (*args[i])[0] == '-' && args[i]->find('C') != std::string::npos) return true;
    }
    return false;
  }

  // A program started where the shell stands may write there: outside the project that directory
  // is asked for, and where it cannot be known, the unresolved path.
  void judge_working_directory(const Shell& sh) {
    if (!sh.dirs) {
      add_unresolved_path_request(state_);
      return;
    }
    for (const std::string& dir : *sh.dirs) add_external_directory_request(state_, sh.dir(dir));
  }

  // A script the line runs: the code in it is not read, so a script the line may have written or
  // linked first, or one read from the input, is code the scan does not see. `ask` asks for its
  // directory as for any file read.
  void judge_script(const Word& script, const Shell& sh, bool ask) {
    Expanded e;
    if (expand(script, sh, e) != Outcome::Text || e.text.empty() || sh.links_made) {
      add_unresolved_path_request(state_);
      return;
    }
    if (e.text[0] == '/' && programs::names_standard_input(clean_absolute(e.text))) {
      add_unresolved_path_request(state_);
      return;
    }
    const Judged judged = judge_path_word(script, sh);
    if (ask) add_judged(judged);
    if (judged.outcome != Outcome::Text) {
      add_unresolved_path_request(state_);
      return;
    }
    for (const std::string& path : judged.paths) {
      struct stat st;
      if (written_.count(path) != 0 || ::stat(path.c_str(), &st) != 0) {
        add_unresolved_path_request(state_);
        return;
      }
    }
  }

  // Every word of any program that reads as a path, from `from` on: operands, option values
  // attached (-C dir, -Cdir, --opt=dir) and key=value values. Words only run time knows ask for
  // the unresolved path, but for programs that change no file.
  void judge_words(const std::vector<Word>& models, std::size_t from, const Shell& sh, std::string_view name,
                   programs::Kind kind) {
    bool options_end = false;
    bool text_pending = programs::takes_text_first(name);
    for (std::size_t i = from; i < models.size(); ++i) {
      if (sh.line->spent()) {
        add_unresolved_path_request(state_);
        return;
      }
      const Word& w = models[i];
      Expanded e;
      const Outcome outcome = expand(w, sh, e);
      if (outcome == Outcome::Pipe) continue;
      if (outcome == Outcome::Unknown) {
        if (kind != programs::Kind::Reader) add_unresolved_path_request(state_);
        text_pending = false;
        continue;
      }
      const std::string& text = e.text;
      if (!options_end && text.size() > 1 && text[0] == '-') {
        if (text == "--") {
          options_end = true;
          continue;
        }
        const std::string_view option = std::string_view(text).substr(0, text.find('='));
        if (programs::is_text_option(name, option)) {
          if (option.size() == text.size()) ++i;  // the text is the next word
          text_pending = false;
          continue;
        }
        judge_attached_values(text, sh);
        continue;
      }
      if (text_pending) {
        text_pending = false;
        continue;
      }
      const std::size_t eq = text.find('=');
      if (eq != std::string::npos && is_name(std::string_view(text).substr(0, eq))) {
        judge_value(text.substr(eq + 1), sh);
        continue;
      }
      add_judged(judge_path_word(w, sh));
    }
  }

  static bool is_name(std::string_view key) {
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0])) != 0) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
    });
  }

  // An option word's own value, where it may name a path: after "=" in a long option, and in a
  // short cluster after any of its letters (-Cdir, -Dt../dir), each candidate holding a "/".
  void judge_attached_values(const std::string& option, const Shell& sh) {
    if (option.rfind("--", 0) == 0) {
      const std::size_t eq = option.find('=');
      if (eq != std::string::npos) judge_value(option.substr(eq + 1), sh);
      return;
    }
    for (std::size_t k = 2; k < option.size() && std::isalpha(static_cast<unsigned char>(option[k - 1])) != 0; ++k) {
      const std::string value = option.substr(k);
      if (value.find('/') == std::string::npos || value == "/") continue;
      const std::size_t eq = value.find('=');
      judge_value(eq != std::string::npos && is_name(std::string_view(value).substr(0, eq)) ? value.substr(eq + 1) : value, sh);
    }
  }

  void judge_value(const std::string& value, const Shell& sh) {
    if (value.empty()) return;
    Word w;
    w.pieces.push_back({Piece::Kind::Literal, value, true});
    add_judged(judge_path_word(w, sh));
  }

  // Whether env names a program to run; alone, or with only options and assignments, it prints
  // the environment.
  static bool env_runs_program(const std::vector<Word>& models, std::size_t from) {
    for (std::size_t i = from; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (!text) return true;
      if (*text == "-u" || *text == "--unset") {
        ++i;
      } else if (text->empty() || ((*text)[0] != '-' && text->find('=') == std::string::npos)) {
        return true;
      } else if ((*text)[0] == '-' && (text->rfind("--split-string", 0) == 0 ||
                                        (text->rfind("--", 0) != 0 && text->find('S') != std::string::npos))) {
        return true;  // a command line of its own
      }
    }
    return false;
  }

  // Whether the command changes what later commands of this shell mean or where they run, in ways
  // the scan does not follow: shell text run here, traps, builtins swapped or hashed, aliases,
  // options that move pipelines into this shell or make cd physical.
  static bool changes_this_shell(const Program& program, const std::vector<Word>& models) {
    const std::string& name = program.name;
    if (name == "source" || name == "." || name == "eval" || name == "trap" || name == "enable" || name == "hash" ||
        name == "alias" || name == "unalias" || name == "coproc") {
      return true;
    }
    if (name == "mapfile" || name == "readarray") {
      programs::Args args;
      for (const Word& w : models) args.push_back(literal(w));
      return mapfile_runs_code(args, program.from);
    }
    if (name != "shopt" && name != "set") return false;
    for (std::size_t i = program.from; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (!text) return true;
      if (name == "shopt" && !is_plain_shell_option(*text)) return true;
      if (name == "set" && (*text == "physical" || (!text->empty() && ((*text)[0] == '-' || (*text)[0] == '+') &&
                                                    text->find('P') != std::string::npos))) {
        return true;
      }
    }
    return false;
  }

  // File arguments of the file commands: every word but options until "--", and for chmod the
  // +mode words; sed's script too when no -e or -f gives it. An option's own value names a file
  // too where one is attached: --target-directory=DIR, cp's and mv's -tDIR, sed's -i backup
  // template.
  void judge_file_arguments(const std::vector<Word>& models, std::size_t from, const Shell& sh,
                            std::string_view command) {
    bool options_end = false;
    bool script_seen = false;  // sed
    bool symbolic = false;     // ln
    bool link_dir_given = false;
    std::vector<std::size_t> operands;
    for (std::size_t i = from; i < models.size(); ++i) {
      const Word& w = models[i];
      const std::optional<std::string> text = literal(w);
      if (!options_end) {
        if (text && *text == "--") {
          options_end = true;
          continue;
        }
        if (text && text->size() > 1 && (*text)[0] == '-') {
          if (command == "sed") {
            const bool long_option = text->rfind("--", 0) == 0;
            if (*text == "--expression" || *text == "--file" ||
                (!long_option && (text->back() == 'e' || text->back() == 'f') && text->find('i') == std::string::npos)) {
              script_seen = true;
              ++i;  // the script, or the file holding it
              if (*text == "--file" || text->back() == 'f') {
                add_unresolved_path_request(state_);  // a script the scan does not read
              } else if (i < models.size()) {
                judge_sed_script(models[i]);
              }
            } else if (text->rfind("--expression=", 0) == 0 || text->rfind("--file=", 0) == 0) {
              script_seen = true;
              if (text->rfind("--file=", 0) == 0 || programs::sed_script_writes(text->substr(13))) {
                add_unresolved_path_request(state_);
              }
            } else if (text->rfind("--in-place=", 0) == 0 || (!long_option && text->find('i') != std::string::npos)) {
              judge_backup_template(text->substr(text->rfind("--in-place=", 0) == 0 ? 11 : text->find('i') + 1), sh);
            }
            continue;
          }
          if (command == "ln" && (*text == "--symbolic" || (text->rfind("--", 0) != 0 && text->find('s') != std::string::npos)))
            symbolic = true;
          if (command == "ln" && (text->rfind("-t", 0) == 0 || text->rfind("--target-directory", 0) == 0))
            link_dir_given = true;
          judge_attached_values(*text, sh);
          continue;
        }
        if (text && !text->empty() && command == "chmod" && (*text)[0] == '+') continue;
      }
      if (command == "sed" && !script_seen) {
        script_seen = true;
        judge_sed_script(w);
        continue;
      }
      operands.push_back(i);
      add_judged(judge_path_word(w, sh));
    }
    if (command == "ln" && symbolic) judge_link_targets(models, operands, link_dir_given, sh);
  }

  // A relative target of a symbolic link is read from the link's directory: where that is not the
  // working directory, the scan cannot tell where the link leads. The targets were judged from the
  // working directory like any file argument.
  void judge_link_targets(const std::vector<Word>& models, const std::vector<std::size_t>& operands,
                          bool link_dir_given, const Shell& sh) {
    std::size_t targets = operands.size();
    if (!link_dir_given) {
      if (operands.size() < 2) return;  // ln -s TARGET: a link of that name here
      targets = operands.size() - 1;
      const std::optional<std::string> link = literal(models[operands.back()]);
      bool elsewhere = !link || !sh.dirs || link->find('/') != std::string::npos || operands.size() > 2;
      for (std::size_t d = 0; !elsewhere && d < sh.dirs->size(); ++d) {
        elsewhere = is_directory(join_path(sh.dir((*sh.dirs)[d]), *link));  // a link made inside it
      }
      if (!elsewhere) return;
    }
    for (std::size_t i = 0; i < targets; ++i) {
      const std::optional<std::string> target = literal(models[operands[i]]);
      if (!target || target->empty() || (*target)[0] != '/') {
        add_unresolved_path_request(state_);
        return;
      }
    }
  }

  // sed -i's backup name: a suffix, or, holding a "/", a path where "*" stands for the file's name.
  void judge_backup_template(const std::string& suffix, const Shell& sh) {
    if (suffix.find('/') == std::string::npos) return;
    Word w;
    w.pieces.push_back({Piece::Kind::Literal, suffix, false});
    add_judged(judge_path_word(w, sh));
  }

  // find changes files only through its actions: -delete below the starting points, -fprint and
  // -fls into their file, -exec and -ok through a program of its own.
  void judge_find(const std::vector<Word>& models, std::size_t from, const Shell& sh) {
    std::size_t i = from;
    bool follows = false;
    for (; i < models.size(); ++i) {  // -H -L -P -D debugopts -Olevel
      const std::optional<std::string> text = literal(models[i]);
      if (!text || !(*text == "-H" || *text == "-L" || *text == "-P" || *text == "-D" || text->rfind("-O", 0) == 0)) break;
      if (*text == "-L") follows = true;
      if (*text == "-D") ++i;
    }
    if (i < models.size() && literal(models[i]) == std::optional<std::string>("--")) ++i;
    std::vector<std::size_t> starts;
    for (; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (text && !text->empty() && ((*text)[0] == '-' || *text == "(" || *text == "!")) break;
      starts.push_back(i);
    }
    bool deletes = false;
    bool starts_elsewhere = false;  // -files0-from: starting points read from a file
    for (; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (!text) {
        add_unresolved_path_request(state_);
        continue;
      }
      if (*text == "-delete") deletes = true;
      if (*text == "-follow") follows = true;
      if (*text == "-files0-from") starts_elsewhere = true;
      if (*text == "-exec" || *text == "-execdir" || *text == "-ok" || *text == "-okdir") {
        add_unresolved_path_request(state_);
      }
      if ((*text == "-fprint" || *text == "-fprint0" || *text == "-fprintf" || *text == "-fls") &&
          i + 1 < models.size()) {
        add_judged(judge_path_word(models[++i], sh));
      }
    }
    for (std::size_t s : starts) add_judged(judge_path_word(models[s], sh));
    if (!deletes) return;
    if (follows || starts_elsewhere) add_unresolved_path_request(state_);
    if (starts.empty()) {
      Word here;
      here.pieces.push_back({Piece::Kind::Literal, ".", true});
      add_judged(judge_path_word(here, sh));
    }
  }

  // sed's w, W and e write files and run commands the script names.
  void judge_sed_script(const Word& script) {
    const std::optional<std::string> text = literal(script);
    if (!text || programs::sed_script_writes(*text)) add_unresolved_path_request(state_);
  }

  // The state after cd or pushd, which change nothing else the scan follows but OLDPWD.
  Shell change_directory(bool pushd, const std::vector<Word>& models, const std::vector<TSNode>& assigns,
                         const Shell& sh) {
    Shell out = sh;
    // Assignments before a builtin are seen by it: HOME=/x cd goes to /x.
    Shell env = sh;
    for (TSNode a : assigns) {
      const TSNode n = ts_node_child_by_field_name(a, "name", 4);
      if (ts_node_is_null(n)) continue;
      if (Var* var = steering_var(node_text(n, source_), env)) {
        const std::optional<std::string> text = assigned_value(a, sh);
        *var = text ? Var::known(*text) : Var{};
      }
    }
    bool physical = false;
    bool options_end = false;
    std::vector<const Word*> targets;
    for (const Word& w : models) {
      const std::optional<std::string> text = literal(w);
      if (!options_end && text && text->size() > 1 && (*text)[0] == '-') {
        if (*text == "--") {
          options_end = true;
        } else if (pushd || text->find_first_not_of("LPe@", 1) != std::string::npos) {
          targets.push_back(nullptr);  // pushd -n, -N, or an option cd does not have
        } else if (text->find('P') != std::string::npos) {
          physical = true;
        }
        continue;
      }
      if (pushd && !options_end && text && !text->empty() && (*text)[0] == '+') {
        targets.push_back(nullptr);  // rotates the stack
        continue;
      }
      targets.push_back(&w);
    }
    out.dirs = cd_destination(pushd, physical, targets, env);
    out.pwd_assigned = !out.dirs;
    if (out.dirs) {
      const std::optional<std::string> old = single_dir(sh);
      out.oldpwd = old ? Var::known(*old) : Var{};
    } else {
      out.oldpwd = Var{};
    }
    return out;
  }

  std::optional<std::vector<std::string>> cd_destination(bool pushd, bool physical,
                                                         const std::vector<const Word*>& targets, const Shell& env) {
    if (targets.size() > 1 || (targets.size() == 1 && targets[0] == nullptr)) return std::nullopt;
    std::string text;
    if (targets.empty()) {
      if (pushd) return std::nullopt;  // swaps the top two directories
      if (env.home.state == Var::State::Unset) return env.dirs;  // "HOME not set": cd fails
      if (env.home.state != Var::State::Known) return std::nullopt;
      text = env.home.value;
    } else {
      const std::optional<std::string> lit = literal(*targets[0]);
      if (lit && *lit == "-") {
        if (env.oldpwd.state != Var::State::Known) return std::nullopt;
        text = env.oldpwd.value;
      } else {
        Expanded e;
        if (expand(*targets[0], env, e) != Outcome::Text) return std::nullopt;
        for (std::size_t i = 0; i < e.text.size(); ++i) {
          if (e.active[i] && (e.text[i] == '*' || e.text[i] == '?' || e.text[i] == '[')) return std::nullopt;
        }
        text = std::move(e.text);
      }
    }
    if (text.empty()) return std::nullopt;
    const bool absolute = text[0] == '/';
    const bool dotted = text == "." || text == ".." || text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0;
    if (!absolute && !dotted && env.cdpath.state != Var::State::Unset &&
        !(env.cdpath.state == Var::State::Known && env.cdpath.value.empty())) {
      return std::nullopt;  // a CDPATH search
    }
    std::vector<std::string> dirs;
    if (absolute) {
      dirs.push_back(std::string());
    } else if (!env.dirs) {
      return std::nullopt;
    } else {
      for (const std::string& dir : *env.dirs) dirs.push_back(env.dir(dir));
    }
    std::vector<std::string> out;
    for (const std::string& dir : dirs) {
      const std::string full = absolute ? text : join_path(dir, text);
      if (full[0] == '/' && names_a_process(full)) return std::nullopt;
      std::string target;
      if (!physical && full[0] == '/' && is_directory(clean_absolute(full))) {
        target = clean_absolute(full);
      } else {
        target = normalize_path_text(full);
        // A directory that is missing now may be made by the line first; where the shell ends up
        // then is not known.
        if (!is_directory(target)) return std::nullopt;
      }
      if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(std::move(target));
    }
    return out;
  }

  // xargs runs the command after its options with words read from its input appended: those are
  // file names only run time knows when the command is a file command.
  void xargs(const std::vector<std::string>& words, const std::vector<Word>& models, const Shell& sh) {
    // The second command as written: the words after the leading options.
    std::size_t first = 1;
    while (first < words.size() && !words[first].empty() && words[first][0] == '-') ++first;
    if (first < words.size()) {
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
      std::string text;
      for (const std::string& w : rest) {
        if (!text.empty()) text += ' ';
        text += w;
      }
      const std::optional<std::size_t> at = xargs_command_index(models);
      if (at) {
        const std::optional<std::string> name = literal(models[*at]);
        if (!name) {
          add_unresolved_path_request(state_);
        } else {
          // Names read from the input are appended to what the program is given.
          const Program program = program_of(*name, models, *at + 1);
          judge_program(program, models, sh);
          const programs::Kind kind = programs::kind_of(program.name);
          if (!program.known || program.inner || (kind != programs::Kind::Reader && kind != programs::Kind::Text)) {
            add_unresolved_path_request(state_);
          }
        }
      }
      arity::add_command_request(state_, text, rest);
    }
  }

  // Where xargs' command starts among its arguments, reading its options as GNU xargs does.
  static std::optional<std::size_t> xargs_command_index(const std::vector<Word>& models) {
    static constexpr std::string_view kShortWithValue = "adEILnPs";
    static constexpr std::array<std::string_view, 6> kLongWithValue = {
        "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
    for (std::size_t i = 0; i < models.size(); ++i) {
      const std::optional<std::string> text = literal(models[i]);
      if (!text) return i;
      if (*text == "--") return i + 1 < models.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
      if (text->size() < 2 || (*text)[0] != '-') return i;
      if (text->rfind("--", 0) == 0) {
        if (text->find('=') == std::string::npos &&
            std::find(kLongWithValue.begin(), kLongWithValue.end(), *text) != kLongWithValue.end()) {
          ++i;
        }
        continue;
      }
      for (std::size_t j = 1; j < text->size(); ++j) {
        if (kShortWithValue.find((*text)[j]) != std::string_view::npos) {
          if (j + 1 == text->size()) ++i;  // the value is the next word
          break;
        }
        if ((*text)[j] == 'e' || (*text)[j] == 'i' || (*text)[j] == 'l') break;  // optional value, attached
      }
    }
    return std::nullopt;
  }

  std::string_view source_;
  TSNode root_;
  ScanState& state_;
  // Paths the line may write, so far; recorded while `recording_`. A script among them is code
  // the scan did not read.
  std::set<std::string> written_;
  bool recording_ = false;
  std::uint32_t depth_ = 0;
  std::uint64_t visits_ = 0;
  bool too_deep_ = false;
  bool saw_command_ = false;
  std::optional<bool> moves_shell_;
  // Changes to where the shell stands or to the variables followed, made so far.
  std::uint64_t shell_changes_ = 0;
  // What calling each function defined so far does to the shell.
  std::map<std::string, Body, std::less<>> functions_;
};

}  // namespace

const std::string& ScanState::project_root() {
  if (!project_root_) project_root_ = normalize_path_text(project_root_text);
  return *project_root_;
}

void push_request(ScanState& state, PermissionRequest request) {
  if (!state.added.insert(request).second) return;
  state.requests.push_back(std::move(request));
}

void add_external_directory_request(ScanState& state, const std::string& path) {
  if (!state.project_root_text.empty() && paths::is_under(path, state.project_root())) return;
  std::string dir = path;
  if (!is_directory(path)) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  std::string pattern = dir + "/*";
  push_request(state, {{pattern}, {pattern}, PermissionKind::ExternalDirectory});
}

void add_unresolved_path_request(ScanState& state) {
  push_request(state, {{"*"}, {"*"}, PermissionKind::ExternalDirectory});
}

namespace {

// Whether a backslash-newline joins the text around it into one word: bash reads "tou\<newline>ch"
// as touch, the grammar as two words.
bool joins_words_across_lines(std::string_view command) {
  for (std::size_t i = command.find("\\\n"); i != std::string_view::npos; i = command.find("\\\n", i + 1)) {
    std::size_t run = 1;  // backslashes ending at i
    while (run <= i && command[i - run] == '\\') ++run;
    if (run % 2 == 0) continue;  // an escaped backslash, then a line break
    const bool left = i > 0 && !std::isspace(static_cast<unsigned char>(command[i - 1]));
    const bool right = i + 2 < command.size() && !std::isspace(static_cast<unsigned char>(command[i + 2]));
    if (left && right) return true;
  }
  return false;
}

}  // namespace

std::vector<PermissionRequest> scan_command(std::string_view command, std::string_view project_root,
                                            std::string_view start_dir, const TaskEnv& env) {
  ScanState state;
  state.project_root_text = std::string(project_root);
  StartDir start(start_dir, state);
  Shell sh;
  sh.dirs = std::vector<std::string>{std::string()};
  sh.start = &start;
  Line line;
  sh.line = &line;
  sh.home = Var::of(env.home);
  sh.cdpath = Var::of(env.cdpath);
  sh.oldpwd = Var{};

  auto tree = parser::parse_with_fresh_parser(parser::LangId::Bash, command, "command");
  if (!tree || !*tree || ts_node_has_error(tree->root())) return {default_permission_request()};
  Scanner scanner(command, tree->root(), state);
  scanner.run(sh);
  if (scanner.too_deep()) return {default_permission_request()};
  if (joins_words_across_lines(command)) {
    // The words the scan read are not those bash will run.
    push_request(state, default_permission_request());
    add_unresolved_path_request(state);
  }
  if (!scanner.saw_command()) {
    if (text::trim_whitespace(command).empty()) return {};
    // Nothing is run, but a bare redirect still makes its file.
    std::vector<PermissionRequest> out{default_permission_request()};
    out.insert(out.end(), state.requests.begin(), state.requests.end());
    return out;
  }
  return std::move(state.requests);
}

}  // namespace qor::bash_permissions::scan
