#include "ignore/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qor::ignore {
namespace fs = std::filesystem;

namespace {

struct Child {
  std::string name;
  unsigned char d_type;
};

struct Frame {
  std::string dir;  // absolute
  std::shared_ptr<const DirRules> rules;
  std::vector<Child> children;
  std::size_t next = 0;
  std::size_t depth = 0;
  dev_t dev = 0;  // identity of the directory, kept when links are followed
  ino_t ino = 0;
};

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

FileType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileType::File;
  if (S_ISDIR(m)) return FileType::Dir;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileType type_of_dirent(unsigned char d_type, const std::string& path) {
  switch (d_type) {
    case DT_REG:
      return FileType::File;
    case DT_DIR:
      return FileType::Dir;
    case DT_LNK:
      return FileType::Symlink;
    case DT_UNKNOWN: {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return FileType::Other;
      return type_of_mode(st.st_mode);
    }
    default:
      return FileType::Other;
  }
}

// Lists a directory; false (with errno set) when it cannot be opened.
bool list_dir(const std::string& dir, std::vector<Child>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.push_back(Child{n, e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return true;
}

DirNames names_from_listing(const std::vector<Child>& children, const RuleOptions& opts) {
  DirNames n;
  n.has_custom.assign(opts.custom_names.size(), false);
  for (const auto& c : children) {
    if (c.name.empty() || c.name[0] != '.') continue;  // every name that matters starts with "."
    if (c.name == ".git") {
      n.has_git = true;
    } else if (c.name == ".gitignore") {
      n.has_gitignore = opts.git_ignore;
    } else if (c.name == ".ignore") {
      n.has_dot_ignore = opts.dot_ignore;
    } else {
      for (std::size_t i = 0; i < opts.custom_names.size(); ++i)
        if (c.name == opts.custom_names[i]) n.has_custom[i] = true;
    }
  }
  return n;
}

bool any_name(const DirNames& n) {
  return n.has_git || n.has_gitignore || n.has_dot_ignore ||
         std::find(n.has_custom.begin(), n.has_custom.end(), true) != n.has_custom.end();
}

}  // namespace

std::string_view Entry::file_name() const {
  std::string_view p = path;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Walker::Walker(fs::path root, WalkOptions options) : root_(std::move(root)), options_(std::move(options)) {}

void Walker::run(const std::function<bool(const Entry&)>& on_entry,
                 const std::function<void(const WalkError&)>& on_error) const {
  const RuleOptions& ropts = options_.rules;
  std::error_code ec;
  fs::path abs = fs::absolute(root_, ec);
  if (ec) abs = root_;
  const std::string abs_root = strip_trailing_slashes(abs.lexically_normal().string());
  const std::string shown_root = strip_trailing_slashes(root_.string());
  const bool rewrite = abs_root != shown_root;
  auto shown = [&](const std::string& abs_path) {
    return rewrite ? shown_root + abs_path.substr(abs_root.size()) : abs_path;
  };

  ErrorSink sink;
  if (on_error) sink = [&](const fs::path& file, const std::string& msg) { on_error(WalkError{file.string(), msg}); };

  std::optional<fs::path> global_file;
  if (options_.global_excludes) {
    global_file = *options_.global_excludes;
  } else if (ropts.git_global) {
    global_file = global_excludes_file(fs::path(abs_root));
  }
  const Gitignore global =
      ropts.git_global ? load_global_excludes(global_file, abs_root, sink) : Gitignore::from_text(abs_root, "");
  const Gitignore* global_ptr = global.empty() ? nullptr : &global;

  std::shared_ptr<const DirRules> parent_rules;
  if (options_.parents && abs_root != "/") {
    std::vector<std::string> ancestors;
    for (fs::path p = fs::path(abs_root).parent_path();; p = p.parent_path()) {
      ancestors.push_back(p.string());
      if (p == p.parent_path()) break;
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      DirNames names = probe_dir_names(*it, ropts);
      if (any_name(names)) parent_rules = load_dir_rules(*it, parent_rules, names, ropts, sink);
    }
  }

  struct stat st;
  Entry entry;
  entry.path = shown_root;
  entry.depth = 0;
  if (::stat(abs_root.c_str(), &st) != 0) {
    if (on_error) on_error(WalkError{entry.path, std::strerror(errno)});
    return;
  }
  entry.type = type_of_mode(st.st_mode);
  if (!on_entry(entry)) return;
  if (entry.type != FileType::Dir) return;

  std::vector<Frame> stack;
  auto enter = [&](std::string dir, const std::shared_ptr<const DirRules>& parent, std::size_t depth, bool force_rules,
                   const struct stat* id) {
    Frame f;
    f.depth = depth;
    if (id) {
      f.dev = id->st_dev;
      f.ino = id->st_ino;
    }
    if (!list_dir(dir, f.children)) {
      if (on_error) on_error(WalkError{shown(dir), std::strerror(errno)});
      return;
    }
    DirNames names = names_from_listing(f.children, ropts);
    if (force_rules || any_name(names)) {
      f.rules = load_dir_rules(dir, parent, names, ropts, sink);
      if (options_.on_rules) options_.on_rules(f.rules);
    } else {
      f.rules = parent;
    }
    f.dir = std::move(dir);
    stack.push_back(std::move(f));
  };
  enter(abs_root, parent_rules, 1, true, &st);
  // A directory already on the way down from the root: entering it again would never end.
  auto on_current_path = [&](const struct stat& target) {
    return std::any_of(stack.begin(), stack.end(),
                       [&](const Frame& fr) { return fr.dev == target.st_dev && fr.ino == target.st_ino; });
  };
  std::string path;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& c = f.children[f.next++];
    const bool hidden = c.name[0] == '.';
    if (options_.skip_hidden && hidden && !options_.override_rule) continue;
    // One scratch buffer and the entry's own string, both reused: no allocation per file.
    path.assign(f.dir);
    if (path.size() > 1) path.push_back('/');
    path += c.name;
    entry.type = type_of_dirent(c.d_type, path);
    entry.depth = f.depth;
    struct stat target;
    bool identified = false;
    if (options_.follow_links && (entry.type == FileType::Symlink || entry.type == FileType::Dir) &&
        ::stat(path.c_str(), &target) == 0) {
      identified = true;
      const FileType followed = type_of_mode(target.st_mode);
      if (entry.type == FileType::Dir || followed != FileType::Dir || !on_current_path(target)) entry.type = followed;
    }
    if (rewrite) {
      entry.path.assign(shown_root).append(path, abs_root.size());
    } else {
      entry.path.assign(path);
    }
    Override decided = options_.override_rule ? options_.override_rule(entry) : Override::None;
    if (decided == Override::Refuse) continue;
    if (decided == Override::None && options_.skip_hidden && hidden) continue;
    if (options_.filter && !options_.filter(entry)) continue;
    bool is_dir = entry.type == FileType::Dir;
    if (decided == Override::None && f.rules && (!f.rules->chain.empty() || global_ptr) &&
        match_path(*f.rules, global_ptr, ropts, path, is_dir) == Match::Ignore)
      continue;
    if (!on_entry(entry)) return;
    if (is_dir) {
      auto rules = f.rules;  // `f` may move when the stack grows
      std::size_t depth = f.depth + 1;
      enter(path, rules, depth, false, identified ? &target : nullptr);
    }
  }
}

}  // namespace qor::ignore
