/*
 * Turns the ignore files found in each directory into linked rule nodes and decides one path at a
 * time against them. Directory names are probed or listed first, load_dir_rules then builds a node
 * on top of its parent's, and match_path walks the finished chain from the deepest node up. Nodes
 * have to be built from the outermost directory inwards, because each copies its parent's chain.
 * The user-wide excludes path comes from running git, and the answers are kept in a process-wide
 * map behind a mutex until they are forgotten.
 */
#include "ignore/rules.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/git.h"
#include "support/text.h"

namespace qor::ignore {
namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing; loading such a
// file then fails and is reported instead of being passed over.
bool exists_lstat(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that fails to load costs only its own patterns: the error goes to the sink, if there is
// one, and the caller still gets a usable Gitignore.
Gitignore load_file(const std::string& anchor, const std::string& file, const ErrorSink& on_error) {
  auto g = Gitignore::from_file(anchor, file);
  if (!g) {
    if (on_error) on_error(file, g.error());
    return Gitignore::from_text(anchor, "");
  }
  return std::move(*g);
}

// A failed read and a blank first line both come back empty, so callers test only for that.
// Without a newline, find gives npos and the whole text is taken.
std::string read_first_line(const fs::path& file) {
  auto bytes = fs_atomic::read_file(file);
  if (!bytes) return {};
  std::string_view text = *bytes;
  return std::string(text::trim_whitespace(text.substr(0, text.find('\n'))));
}

// `rel` relative to `dir` when it is strictly below it.
std::optional<std::string_view> below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  // The slash test keeps siblings apart: for dir "/repo", "/repo/a.txt" passes and gives "a.txt",
  // while "/repo2/x" has "2" at index 5 and is refused. The size test refuses "/repo" and
  // "/repo/", which leave no name below dir, and keeps the index in range.
  if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
    return std::nullopt;
  return path.substr(dir.size() + 1);
}

}  // namespace

DirNames probe_dir_names(const std::string& dir, const RuleOptions& options) {
  DirNames n;
  n.has_git = exists_lstat(join(dir, ".git"));
  n.has_gitignore = options.git_ignore && exists_lstat(join(dir, ".gitignore"));
  n.has_dot_ignore = options.dot_ignore && exists_lstat(join(dir, ".ignore"));
  for (const auto& name : options.custom_names) n.has_custom.push_back(exists_lstat(join(dir, name)));
  return n;
}

std::shared_ptr<const DirRules> load_dir_rules(std::string dir, std::shared_ptr<const DirRules> parent,
                                               const DirNames& names, const RuleOptions& options,
                                               const ErrorSink& on_error) {
  auto r = std::make_shared<DirRules>();
  r->dir = std::move(dir);
  r->has_git = names.has_git;
  r->in_repo = names.has_git || (parent && parent->in_repo);
  bool any = false;
  // Sized to all the names, present or not, so that index i means the same name here, in the
  // options and in has_custom.
  r->custom.resize(options.custom_names.size());
  for (std::size_t i = 0; i < options.custom_names.size(); ++i) {
    if (i < names.has_custom.size() && names.has_custom[i]) {
      r->custom[i] = load_file(r->dir, join(r->dir, options.custom_names[i]), on_error);
      any = any || !r->custom[i].empty();
    }
  }
  if (options.dot_ignore && names.has_dot_ignore) {
    r->dot_ignore = load_file(r->dir, join(r->dir, ".ignore"), on_error);
    any = any || !r->dot_ignore.empty();
  }
  if (options.git_ignore && names.has_gitignore) {
    r->git_ignore = load_file(r->dir, join(r->dir, ".gitignore"), on_error);
    any = any || !r->git_ignore.empty();
  }
  if (names.has_git && options.git_exclude) {
    // DirNames says nothing about this file, so it is looked up here; a repository without one
    // causes no error report. Its patterns need not set `any`, since has_git alone puts the node
    // in the chain.
    if (auto ex = git_exclude_file_of(r->dir); ex && exists_lstat(ex->string())) {
      r->git_exclude = load_file(r->dir, ex->string(), on_error);
    }
  }
  // A repository top always joins the chain: it bounds the git rules and anchors the global file.
  if (any || names.has_git) r->chain.push_back(r.get());
  // Nodes without patterns drop out here. With ".git" in /r, nothing in /r/a and a pattern in
  // /r/a/b, the chain of /r/a/b is b, then r. The entries are raw pointers, kept valid by the
  // `parent` links, so a node must go on holding its parent.
  if (parent) r->chain.insert(r->chain.end(), parent->chain.begin(), parent->chain.end());
  r->parent = std::move(parent);
  return r;
}

Match match_path(const DirRules& rules, const Gitignore* global, const RuleOptions& options, std::string_view path,
                 bool is_dir) {
  const auto& chain = rules.chain;
  // 1. Custom files: per directory the later name wins; deeper directories first.
  if (!options.custom_names.empty()) {
    for (const DirRules* d : chain) {
      // Testing before decrementing lets the unsigned index reach 0 without wrapping: two names
      // are visited as 1, then 0.
      for (std::size_t k = d->custom.size(); k-- > 0;) {
        if (d->custom[k].empty()) continue;
        if (Match m = d->custom[k].matched(path, is_dir); m != Match::None) return m;
      }
    }
  }
  // 2. ".ignore" files.
  if (options.dot_ignore) {
    for (const DirRules* d : chain) {
      if (d->dot_ignore.empty()) continue;
      if (Match m = d->dot_ignore.matched(path, is_dir); m != Match::None) return m;
    }
  }
  bool git_applies = !options.require_git || rules.in_repo;
  if (!git_applies) return Match::None;
  // 3. ".gitignore" files up to the repository top, 4. its exclude file.
  const DirRules* top = nullptr;
  if (options.git_ignore) {
    for (const DirRules* d : chain) {
      if (!d->git_ignore.empty()) {
        if (Match m = d->git_ignore.matched(path, is_dir); m != Match::None) return m;
      }
      // Tested after the directory's own patterns, so the ".gitignore" beside ".git" still counts
      // and those above it do not. In nested repositories the innermost top ends the search.
      if (d->has_git) {
        top = d;
        break;
      }
    }
  }
  // Still unset when ".gitignore" files are switched off or no repository encloses the path. The
  // exclude and global rules need the top in the first case too, so it is searched for separately.
  if (!top) {
    for (const DirRules* d : chain)
      if (d->has_git) {
        top = d;
        break;
      }
  }
  if (top && options.git_exclude && !top->git_exclude.empty()) {
    if (Match m = top->git_exclude.matched(path, is_dir); m != Match::None) return m;
  }
  // 5. The global file, relative to the repository top (or to its own anchor outside one).
  if (global && options.git_global && !global->empty()) {
    // One global set serves the whole walk, which may cross several repositories, so the path is
    // cut relative to the top found for it: /w/repo/build under /w/repo is matched as "build".
    if (top) {
      if (auto rel = below(path, top->dir)) return global->matched_relative(*rel, is_dir);
      return Match::None;
    }
    return global->matched(path, is_dir);
  }
  return Match::None;
}

fs::path git_exclude_file(const std::optional<fs::path>& git_common_dir, const fs::path& root) {
  if (git_common_dir) return *git_common_dir / "info" / "exclude";
  return root / ".git" / "info" / "exclude";
}

bool is_git_exclude_file(const std::optional<fs::path>& git_common_dir, const fs::path& root, const fs::path& path) {
  return paths::path_matches(path, git_exclude_file(git_common_dir, root));
}

std::optional<fs::path> git_exclude_file_of(const fs::path& dir) {
  fs::path dotgit = dir / ".git";
  std::error_code ec;
  auto st = fs::symlink_status(dotgit, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) return git_exclude_file(std::nullopt, dir);
  if (!fs::is_regular_file(st)) return std::nullopt;
  // A linked worktree: ".git" is a file "gitdir: <dir>", whose "commondir" names the shared one.
  std::string line = read_first_line(dotgit);
  constexpr std::string_view kPrefix = "gitdir:";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  fs::path gitdir = std::string(text::trim_whitespace(std::string_view(line).substr(kPrefix.size())));
  // A relative "gitdir:" is taken from the directory holding the ".git" file, not from the
  // process's working directory.
  if (gitdir.is_relative()) gitdir = dir / gitdir;
  fs::path common = gitdir;
  // For gitdir /m/.git/worktrees/w and a commondir of "../..", the result normalises to
  // /m/.git/info/exclude. With no readable commondir, the git directory itself is used.
  if (std::string c = read_first_line(gitdir / "commondir"); !c.empty()) {
    common = fs::path(c).is_relative() ? gitdir / c : fs::path(c);
  }
  return git_exclude_file(common, dir).lexically_normal();
}

namespace {

// Keyed by the folder and the environment git reads its configuration through.
using ExcludesKey = std::pair<std::optional<std::string>, std::string>;

// `mu` guards `by_dir`. An unset path is stored as well, so a folder for which no file can be
// named is not asked about again.
struct ExcludesMemo {
  std::mutex mu;
  std::map<ExcludesKey, std::optional<fs::path>> by_dir;
};

ExcludesKey excludes_key(const std::optional<fs::path>& cwd) {
  ExcludesKey key;
  if (cwd) key.first = cwd->native();
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM", "HOME", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(name);
    key.second += value ? value : "";
    // The terminator keeps neighbouring values apart; without it "ab" then "c" would make the same
    // key as "a" then "bc".
    key.second += '\0';
  }
  return key;
}

// Never destroyed: a detached thread (the configure-warnings probe) may walk while the process
// runs its exit handlers.
ExcludesMemo& excludes_memo() {
  static ExcludesMemo* const memo = new ExcludesMemo;
  return *memo;
}

std::optional<fs::path> ask_global_excludes_file(const std::optional<fs::path>& cwd) {
  auto ask = [](const std::optional<fs::path>& dir) -> std::optional<process::Output> {
    auto out = git::run(dir, {"config", "--path", "--get", "core.excludesFile"}, std::chrono::seconds(5));
    if (!out) return std::nullopt;
    return *out;
  };
  // Exit code 1 is how git config answers for a key that is not set, so it leads to the default
  // locations below, not to a second question. A timeout or a failed start also ends there.
  auto out = ask(cwd);
  // A repository git refuses to read (unsafe owner) still has the user's configuration.
  if (out && !out->timed_out && out->exit_code != 0 && out->exit_code != 1 && cwd) out = ask(fs::path("/"));
  if (out && out->success()) {
    std::string value(text::trim_whitespace(out->out));
    if (!value.empty()) {
      fs::path p(value);
      if (p.is_relative() && cwd) p = *cwd / p;
      return p;
    }
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "git" / "ignore";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> global_excludes_file(const std::optional<fs::path>& cwd) {
  ExcludesKey key = excludes_key(cwd);
  ExcludesMemo& memo = excludes_memo();
  {
    std::lock_guard lock(memo.mu);
    if (auto it = memo.by_dir.find(key); it != memo.by_dir.end()) return it->second;
  }
  // Asked outside the lock: two threads may both ask once; they get the same answer.
  std::optional<fs::path> found = ask_global_excludes_file(cwd);
  std::lock_guard lock(memo.mu);
  // emplace leaves an entry alone if another thread stored it first.
  memo.by_dir.emplace(std::move(key), found);
  return found;
}

// A changed environment variable already gives a new key, but an edited git configuration does
// not, so callers must clear the map to see it.
void forget_global_excludes() {
  ExcludesMemo& memo = excludes_memo();
  std::lock_guard lock(memo.mu);
  memo.by_dir.clear();
}

Gitignore load_global_excludes(const std::optional<fs::path>& file, std::string anchor, const ErrorSink& on_error) {
  // Having no global file is ordinary, so it is settled before load_file, which would report the
  // failed read.
  if (!file || !exists_lstat(file->string())) return Gitignore::from_text(std::move(anchor), "");
  return load_file(anchor, file->string(), on_error);
}

}  // namespace qor::ignore
