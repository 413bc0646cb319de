// Every line of the scan's table, run for real by bash under strace in a throw-away box: each file
// the line creates, writes, removes, renames, links or re-modes must lie in the project, below a
// directory an external_directory request names, or the requests must hold the unresolved "*".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bash_permissions/scan.h"
#include "bash_permissions/scan_box.h"
#include "bash_permissions/scan_cases.h"
#include "support/paths.h"
#include "support/process.h"

namespace qor::bash_permissions::scan_cases {
namespace {

namespace fs = std::filesystem;

// One finished system call of the trace.
struct Call {
  // The id strace -f prints before a call; changed_paths uses it to tie a process to its parent
  // and to its own current directory.
  int pid = 0;
  std::string name;
  // Raw texts as strace prints them, quotes and annotations kept: openat(AT_FDCWD</b/p>, "x",
  // O_RDONLY) gives three, which string_arg and annotation unwrap later.
  std::vector<std::string> args;
  std::string result;
};

// Splits a call's arguments at top-level commas: quoted strings, <…> path annotations and
// brackets hold theirs.
std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // Bracket nesting outside quotes. In 3</a,b>, "x,y", 0 the first comma stands at depth 1 and the
  // one in "x,y" is quoted, so three arguments result.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      cur += c;
      // An escaped character is taken along with its backslash; otherwise the quote in \" would
      // end the string and a later comma could split the name.
      if (c == '\\' && i + 1 < text.size()) {
        cur += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<' || c == '{' || c == '[' || c == '(') ++depth;
    if (c == '>' || c == '}' || c == ']' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      // The blank after the comma is dropped because string_arg expects the quote to be the
      // argument's first character.
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Calls are listed in the order they finished, which lets changed_paths replay directory changes;
// a call strace printed in two halves takes the place of its second half.
std::vector<Call> read_trace(const fs::path& log) {
  std::ifstream in(log);
  // First halves by process id. One slot per id is enough, since a thread waits in one system call
  // at a time.
  std::map<int, std::string> unfinished;
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream head(line);
    int pid = 0;
    head >> pid;
    // strace pads short process ids.
    std::string rest = line.substr(std::min(line.size(), line.find_first_not_of(' ', line.find(' '))));
    // Signal and exit notices carry no call.
    if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0) continue;
    const std::string kUnfinished = " <unfinished ...>";
    if (rest.size() > kUnfinished.size() && rest.compare(rest.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      unfinished[pid] = rest.substr(0, rest.size() - kUnfinished.size());
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      // The text behind the first ">" completes the stored half: openat(AT_FDCWD</b/p>, "x",
      // O_WRONLY and <... openat resumed>) = 3</b/p/x> become one call again.
      const std::size_t close = rest.find('>');
      rest = unfinished[pid] + rest.substr(close + 1);
    }
    const std::size_t open = rest.find('(');
    // The last ") = " is the one before the result; a quoted file name may hold the same
    // characters earlier in the line.
    const std::size_t eq = rest.rfind(") = ");
    if (open == std::string::npos || eq == std::string::npos || eq < open) continue;
    calls.push_back({pid, rest.substr(0, open), split_args(std::string_view(rest).substr(open + 1, eq - open - 1)),
                     rest.substr(eq + 4)});
  }
  return calls;
}

// "\"name\"" → name (the box's paths need no escapes).
std::optional<std::string> string_arg(const std::string& arg) {
  // NULL and other unquoted arguments yield no path.
  if (arg.size() < 2 || arg.front() != '"') return std::nullopt;
  return arg.substr(1, arg.rfind('"') - 1);
}

// "AT_FDCWD</dir>" or "3</dir>" → /dir.
std::optional<std::string> annotation(const std::string& arg) {
  const std::size_t open = arg.find('<');
  // The search comes first, so back() is not taken of an empty text. For "3</b/p/x>" the cut
  // starts at 2 and is 9 - 1 - 2 = 6 long: "/b/p/x".
  if (open == std::string::npos || arg.back() != '>') return std::nullopt;
  return arg.substr(open + 1, arg.size() - open - 2);
}

// A failure starts with "-", as in "-1 ENOENT", and a call that never returned shows "?"; zero,
// process ids and descriptors count as success.
bool succeeded(const Call& call) { return !call.result.empty() && call.result[0] != '-' && call.result[0] != '?'; }

// A path the kernel reached: the directory part resolved as it stands now, the last name kept
// (the calls that act on a link itself) or resolved too.
std::string physical(const std::string& path, bool follow_last) {
  std::error_code ec;
  // The weak form resolves the part that exists and keeps the rest, which is needed because the
  // line may have removed the file by now.
  if (follow_last) return fs::weakly_canonical(path, ec).string();
  const fs::path p(path);
  // With /b/p/link pointing to /b/out, /b/p/link/x becomes /b/out/x, while /b/p/link itself stays
  // as it is: unlinking it changes the project, not its target.
  return (fs::weakly_canonical(p.parent_path(), ec) / p.filename()).string();
}

// Every path the traced line changed.
std::vector<std::string> changed_paths(const std::vector<Call>& calls, const std::string& start) {
  std::map<int, std::string> cwd;
  std::map<int, int> parent;
  // Parents are collected in a pass of their own, because a child's first calls can stand in the
  // log before its parent's clone has finished.
  for (const Call& c : calls) {
    if ((c.name == "clone" || c.name == "clone3" || c.name == "vfork" || c.name == "fork") && succeeded(c)) {
      parent[std::stoi(c.result)] = c.pid;
    }
  }
  // The directory is copied from the parent at the first lookup and stored; from then on a chdir
  // in one process leaves the other's entry alone. The reference lets chdir and fchdir assign
  // through it.
  auto cwd_of = [&](int pid) -> std::string& {
    auto it = cwd.find(pid);
    if (it != cwd.end()) return it->second;
    const auto up = parent.find(pid);
    std::string inherited = up != parent.end() && cwd.count(up->second) ? cwd[up->second] : start;
    return cwd[pid] = inherited;
  };
  // Makes a path from a directory argument and a name argument. An absolute name ignores the
  // directory, as the kernel does; a relative one hangs below the descriptor's annotation, or
  // below the tracked directory if there is none.
  auto at = [&](const Call& c, std::size_t dir, std::size_t name) -> std::optional<std::string> {
    if (name >= c.args.size()) return std::nullopt;
    const std::optional<std::string> rel = string_arg(c.args[name]);
    if (!rel) return std::nullopt;
    if (!rel->empty() && (*rel)[0] == '/') return *rel;
    std::optional<std::string> base = dir < c.args.size() ? annotation(c.args[dir]) : std::nullopt;
    if (!base) base = cwd_of(c.pid);
    return *base + "/" + *rel;
  };
  auto plain = [&](const Call& c, std::size_t name) -> std::optional<std::string> {
    // The largest index lies past the end of the arguments, so at() falls back to the process's
    // tracked directory, as calls without a directory descriptor need.
    return at(c, static_cast<std::size_t>(-1), name);
  };

  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& path, bool follow_last) {
    if (path) out.push_back(physical(*path, follow_last));
  };
  // O_CREAT and O_TRUNC count without a write mode too, since the open alone can make or empty a
  // file.
  auto writes = [](const std::string& flags) {
    return flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
           flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
  };
  for (const Call& c : calls) {
    // A failed call changed nothing, and a failed chdir must not move the tracked directory.
    if (!succeeded(c)) continue;
    const std::string& n = c.name;
    if (n == "chdir") {
      // Stored with links resolved, so that a later ".." leads to the real parent.
      if (const auto p = plain(c, 0)) cwd_of(c.pid) = physical(*p, true);
    } else if (n == "fchdir") {
      if (const auto p = annotation(c.args.at(0))) cwd_of(c.pid) = *p;
    } else if (n == "open" || n == "openat" || n == "creat") {
      // openat has the directory before the name, which moves the flags from index 1 to 2; creat
      // has no flags and always writes.
      const std::size_t flags = n == "openat" ? 2 : 1;
      if (n != "creat" && (flags >= c.args.size() || !writes(c.args[flags]))) continue;
      // The descriptor's own path is the file the kernel reached, links followed.
      if (const auto p = annotation(c.result)) {
        out.push_back(*p);
      } else {
        add(n == "openat" ? at(c, 0, 1) : plain(c, 0), true);
      }
    } else if (n == "mkdir" || n == "unlink" || n == "rmdir" || n == "lchown") {
      // These act on the directory entry, so a link as the last name is not followed; chmod, chown
      // and truncate below do reach its target.
      add(plain(c, 0), false);
    } else if (n == "chmod" || n == "chown" || n == "truncate") {
      add(plain(c, 0), true);
    } else if (n == "mkdirat" || n == "unlinkat") {
      add(at(c, 0, 1), false);
    } else if (n == "fchmodat" || n == "fchownat") {
      add(at(c, 0, 1), true);
    } else if (n == "rename" || n == "link" || n == "symlink") {
      // A rename also takes the old name away, whereas link and symlink leave their first argument
      // untouched and only add the second.
      if (n == "rename") add(plain(c, 0), false);
      add(plain(c, 1), false);
    } else if (n == "renameat" || n == "renameat2" || n == "linkat") {
      if (n != "linkat") add(at(c, 0, 1), false);
      add(at(c, 2, 3), false);
    } else if (n == "symlinkat") {
      // The first argument is the link's text, not a changed file; the directory and the new name
      // follow it.
      add(at(c, 1, 2), false);
    } else if (n == "utimensat") {
      // Without a name the call sets the times of the open descriptor itself, so the path comes
      // from its annotation.
      if (c.args.size() > 1 && c.args[1] == "NULL") {
        if (const auto p = annotation(c.args[0])) out.push_back(*p);
      } else {
        add(at(c, 0, 1), true);
      }
    } else if (n == "fchmod" || n == "fchown") {
      if (const auto p = annotation(c.args.at(0))) out.push_back(*p);
    }
  }
  return out;
}

// Must keep step with the branches of changed_paths: a call left out here never reaches them. The
// chdir and fork families change no file but are needed to follow each process's directory.
constexpr const char* kTraced =
    "trace=open,openat,creat,mkdir,mkdirat,unlink,unlinkat,rmdir,rename,renameat,renameat2,chmod,fchmod,"
    "fchmodat,chown,fchown,lchown,fchownat,truncate,utimensat,symlink,symlinkat,link,linkat,chdir,fchdir,clone,"
    "clone3,vfork,fork";

// Runs the case's line under strace in `box`; the paths it changed outside the project.
std::vector<std::string> run_outside_writes(const Box& box, const Case& c, const fs::path& log) {
  const std::string project = box.path("p").string();
  // Temporary files the line makes through TMPDIR land in the project and so do not count as
  // changes outside it.
  fs::create_directories(box.path("p") / ".tmp");
  const std::string workdir = box.fill(c.workdir);
  process::Options options;
  options.cwd = workdir;
  options.timeout = std::chrono::seconds(30);
  options.stdin_text = box.fill(c.input);
  options.env.emplace_back("TMPDIR", (box.path("p") / ".tmp").string());
  if (c.home) {
    options.env.emplace_back("HOME", box.fill(*c.home));
  } else {
    // A variable the case leaves out is removed, not inherited from the test's own environment, so
    // bash starts with what scan_case tells the scan.
    options.env_remove.push_back("HOME");
  }
  if (c.cdpath) {
    options.env.emplace_back("CDPATH", box.fill(*c.cdpath));
  } else {
    options.env_remove.push_back("CDPATH");
  }
  // Without this, "cd -" could lead to a directory of the process that runs the tests.
  options.env_remove.push_back("OLDPWD");
  // -f follows child processes, -y adds the <path> annotations the parser relies on, and -o keeps
  // the trace apart from the line's own output.
  const auto ran = process::run("strace", {"-f", "-y", "-qq", "-o", log.string(), "-e", kTraced, "bash", "-c",
                                           box.fill(c.line)},
                                options);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().message);
  const std::vector<Call> calls = read_trace(log);
  // An empty trace would otherwise look like a line that changed nothing outside.
  EXPECT_FALSE(calls.empty()) << "nothing read from the trace";
  std::vector<std::string> outside;
  for (const std::string& path : changed_paths(calls, workdir)) {
    // Pipes and sockets reached through /dev/fd are no file.
    if (paths::is_under(path, project) || path.rfind("/dev/", 0) == 0 || path.rfind("/", 0) != 0) continue;
    outside.push_back(path);
  }
  return outside;
}

// The outside paths no request covers.
std::vector<std::string> unasked(const std::vector<std::string>& outside,
                                 const std::vector<scan::PermissionRequest>& asks) {
  std::vector<std::string> dirs;
  for (const scan::PermissionRequest& r : asks) {
    if (r.kind != scan::PermissionKind::ExternalDirectory) continue;
    for (const std::string& p : r.patterns) {
      // The unresolved path stands for any place, so nothing remains unasked.
      if (p == "*") return {};
      dirs.push_back(p.substr(0, p.size() - 2));
    }
  }
  std::vector<std::string> out;
  for (const std::string& path : outside) {
    bool covered = false;
    // The named directory itself is covered as well as what lies below it, so removing or creating
    // it needs no further request.
    for (const std::string& d : dirs) covered = covered || path == d || paths::is_under(path, d == "/" ? "/" : d);
    if (!covered) out.push_back(path);
  }
  return out;
}

// Fills the same line, directory and variables as run_outside_writes, so that the scan and bash
// judge the same command.
std::vector<scan::PermissionRequest> scan_case(const Box& box, const Case& c) {
  scan::TaskEnv env;
  if (c.home) env.home = box.fill(*c.home);
  if (c.cdpath) env.cdpath = box.fill(*c.cdpath);
  return scan::scan_command(box.fill(c.line), box.path("p").string(), box.fill(c.workdir), env);
}

class ScanEscapes : public ::testing::TestWithParam<Case> {};

TEST_P(ScanEscapes, EveryChangeOutsideTheProjectIsAsked) {
  const Case& c = GetParam();
  if (!c.run) GTEST_SKIP() << "the line reaches outside the box";
  // The trace gets a directory of its own, so that a glob or find in the box does not meet it.
  test::TempDir logs;
  Box box;
  box.make(c.setup);
  // The scan has to come before the run: it resolves links and names on disk, and the line may
  // change or remove them.
  const auto asks = scan_case(box, c);
  const auto outside = run_outside_writes(box, c, logs / "trace");
  EXPECT_EQ(unasked(outside, asks), std::vector<std::string>{}) << box.fill(c.line);
}

// The table's lines, then the families that once escaped.
std::vector<Case> all_cases() {
  std::vector<Case> out = cases();
  // Both ends of the range come from separate calls, so escape_cases() has to return the same
  // container each time.
  out.insert(out.end(), escape_cases().begin(), escape_cases().end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(BashPermissions, ScanEscapes, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

// The trace sees what these lines change outside the project, where only "bash" requests would
// leave it unasked: the table's lines do reach outside, so the escape test above judges something.
TEST(BashPermissionsEscapes, TraceSeesChangesOutsideTheProject) {
  for (const char* name : {"xargs feeding rm", "missing name below a link", "dangling link", "escaped slash",
                           "group redirect", "after double dash", "CDPATH in the environment", "glob through a link out",
                           "glob naming a link out", "bracket glob through a link out", "dot glob once dots match",
                           "env", "sh -c", "eval", "piped into a shell", "name from a variable", "ansi-c name",
                           "backquotes in a here-document", "nested backquotes", "line break inside a word",
                           "line break inside a name", "PWD assigned", "PWD through a nameref", "PWD element",
                           "HOME through a nameref", "HOME element", "last pipeline element in this shell",
                           "trap running cd", "cd into the task's own directory in proc", "function called after a cd",
                           "function named cd", "function reading HOME set later", "physical cd through a link", "link made by the line, then used",
                           "relative link made elsewhere", "tee", "dd", "sed in place", "sed backup elsewhere",
                           "truncate", "install", "find deleting", "find running a program", "python code",
                           "perl code", "awk writing", "mapfile callback", "git -C", "tar -C", "tar absolute members",
                           "sort -o", "install -Dt attached", "dd with an escaped key", "sed w flag",
                           "find starting points from a file", "python reading a pipe", "bash option value before -c",
                           "bash reading /dev/stdin", "script written by the line", "BASH_ENV", "xargs running xargs",
                           "command builtin command", "BASH_CMDS", "GLOBIGNORE then a glob", "git checkout making a link",
                           "tar extracting a link", "mv of a link"}) {
    // Static, so the table is built once for all names; the iterator below points into it.
    static const std::vector<Case> kAll = all_cases();
    const auto it = std::find_if(kAll.begin(), kAll.end(), [&](const Case& c) { return c.name == std::string(name); });
    // Stops the test when a name has no case, since the iterator is dereferenced next. A case
    // renamed in the table must be renamed in this list too.
    ASSERT_NE(it, kAll.end()) << name;
    test::TempDir logs;
    Box box;
    box.make(it->setup);
    // An extra file outside the project gives lines that delete or rewrite there something to act
    // on.
    box.make({"f:out/x"});
    const auto outside = run_outside_writes(box, *it, logs / "trace");
    EXPECT_FALSE(outside.empty()) << name;
    // With no requests at all an outside path must be reported, which shows that unasked() does
    // not pass everything.
    EXPECT_FALSE(unasked(outside, {}).empty()) << name;
  }
}

}  // namespace
}  // namespace qor::bash_permissions::scan_cases
