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

// One run of a walker, on the caller's thread: the root as walked and as shown, the global
// excludes, and the stack of the directories still being listed.
class WalkRun {
 public:
  WalkRun(const fs::path& root, const WalkOptions& options, const std::function<bool(const Entry&)>& on_entry,
          const std::function<void(const WalkError&)>& on_error)
      : options_(options), rules_(options.rules), on_entry_(on_entry), on_error_(on_error) {
    resolve_root(root);
    if (on_error_) {
      sink_ = [this](const fs::path& file, const std::string& msg) { on_error_(WalkError{file.string(), msg}); };
    }
    read_global_excludes();
  }
  // The error sink and the global excludes' pointer refer to the run itself.
  WalkRun(const WalkRun&) = delete;
  WalkRun& operator=(const WalkRun&) = delete;

  void run() {
    const std::shared_ptr<const DirRules> above = parent_rules();
    struct stat st;
    if (!visit_root(st)) return;
    enter(abs_root_, above, 1, true, &st);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next >= f.children.size()) {
        stack_.pop_back();
        continue;
      }
      if (!visit_child(f, f.children[f.next++])) return;
    }
  }

 private:
  // The root made absolute and normal, which is what the walk lists, and the root as given, which
  // is what the entries show.
  void resolve_root(const fs::path& root) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) abs = root;
    abs_root_ = strip_trailing_slashes(abs.lexically_normal().string());
    shown_root_ = strip_trailing_slashes(root.string());
    rewrite_ = abs_root_ != shown_root_;
  }

  std::string shown(const std::string& abs_path) const {
    return rewrite_ ? shown_root_ + abs_path.substr(abs_root_.size()) : abs_path;
  }

  // The user's global git excludes, anchored at the root; none unless the rules read them.
  void read_global_excludes() {
    std::optional<fs::path> global_file;
    if (options_.global_excludes) {
      global_file = *options_.global_excludes;
    } else if (rules_.git_global) {
      global_file = global_excludes_file(fs::path(abs_root_));
    }
    global_ = rules_.git_global ? load_global_excludes(global_file, abs_root_, sink_)
                                : Gitignore::from_text(abs_root_, "");
    global_ptr_ = global_.empty() ? nullptr : &global_;
  }

  // The rules of the root's parent directories, outermost first, when the walk reads them.
  std::shared_ptr<const DirRules> parent_rules() const {
    std::shared_ptr<const DirRules> rules;
    if (!options_.parents || abs_root_ == "/") return rules;
    std::vector<std::string> ancestors;
    for (fs::path p = fs::path(abs_root_).parent_path();; p = p.parent_path()) {
      ancestors.push_back(p.string());
      if (p == p.parent_path()) break;
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      DirNames names = probe_dir_names(*it, rules_);
      if (any_name(names)) rules = load_dir_rules(*it, rules, names, rules_, sink_);
    }
    return rules;
  }

  // Reports the root itself; false when the walk ends there (it cannot be read, the caller stopped,
  // or it is no directory). `st` is then the root's status.
  bool visit_root(struct stat& st) {
    entry_.path = shown_root_;
    entry_.depth = 0;
    if (::stat(abs_root_.c_str(), &st) != 0) {
      if (on_error_) on_error_(WalkError{entry_.path, std::strerror(errno)});
      return false;
    }
    entry_.type = type_of_mode(st.st_mode);
    return on_entry_(entry_) && entry_.type == FileType::Dir;
  }

  // Lists a directory and pushes it, with the rules of its ignore files (or its parent's when it has
  // none and `force_rules` is false); an unreadable directory is reported and skipped.
  void enter(std::string dir, const std::shared_ptr<const DirRules>& parent, std::size_t depth, bool force_rules,
             const struct stat* id) {
    Frame f;
    f.depth = depth;
    if (id) {
      f.dev = id->st_dev;
      f.ino = id->st_ino;
    }
    if (!list_dir(dir, f.children)) {
      if (on_error_) on_error_(WalkError{shown(dir), std::strerror(errno)});
      return;
    }
    DirNames names = names_from_listing(f.children, rules_);
    if (force_rules || any_name(names)) {
      f.rules = load_dir_rules(dir, parent, names, rules_, sink_);
      if (options_.on_rules) options_.on_rules(f.rules);
    } else {
      f.rules = parent;
    }
    f.dir = std::move(dir);
    stack_.push_back(std::move(f));
  }

  // A directory already on the way down from the root: entering it again would never end.
  bool on_current_path(const struct stat& target) const {
    return std::any_of(stack_.begin(), stack_.end(),
                       [&](const Frame& fr) { return fr.dev == target.st_dev && fr.ino == target.st_ino; });
  }

  // With links followed, the entry becomes what its path names (a link to a directory already on
  // the way down stays a link); true, with `target` the named file's status, when it was looked up.
  bool follow(struct stat& target) {
    if (!options_.follow_links || (entry_.type != FileType::Symlink && entry_.type != FileType::Dir) ||
        ::stat(path_.c_str(), &target) != 0) {
      return false;
    }
    const FileType followed = type_of_mode(target.st_mode);
    if (entry_.type == FileType::Dir || followed != FileType::Dir || !on_current_path(target)) entry_.type = followed;
    return true;
  }

  // Whether the entry is reported: the override first, then the hidden-file rule, the caller's
  // filter and the ignore rules of its directory.
  bool admitted(const Frame& f, bool hidden, Override decided) const {
    if (decided == Override::Refuse) return false;
    if (decided == Override::None && options_.skip_hidden && hidden) return false;
    if (options_.filter && !options_.filter(entry_)) return false;
    return !(decided == Override::None && f.rules && (!f.rules->chain.empty() || global_ptr_) &&
             match_path(*f.rules, global_ptr_, rules_, path_, entry_.type == FileType::Dir) == Match::Ignore);
  }

  // Reports one listed entry of `f` and enters it when it is a directory; false when the caller
  // ended the walk. `c` and `f` may dangle once a directory was entered.
  bool visit_child(Frame& f, const Child& c) {
    const bool hidden = c.name[0] == '.';
    if (options_.skip_hidden && hidden && !options_.override_rule) return true;
    // One scratch buffer and the entry's own string, both reused: no allocation per file.
    path_.assign(f.dir);
    if (path_.size() > 1) path_.push_back('/');
    path_ += c.name;
    entry_.type = type_of_dirent(c.d_type, path_);
    entry_.depth = f.depth;
    struct stat target;
    const bool identified = follow(target);
    if (rewrite_) {
      entry_.path.assign(shown_root_).append(path_, abs_root_.size());
    } else {
      entry_.path.assign(path_);
    }
    const Override decided = options_.override_rule ? options_.override_rule(entry_) : Override::None;
    if (!admitted(f, hidden, decided)) return true;
    const bool is_dir = entry_.type == FileType::Dir;
    if (!on_entry_(entry_)) return false;
    if (is_dir) {
      auto rules = f.rules;  // `f` may move when the stack grows
      const std::size_t depth = f.depth + 1;
      enter(path_, rules, depth, false, identified ? &target : nullptr);
    }
    return true;
  }

  const WalkOptions& options_;
  const RuleOptions& rules_;
  const std::function<bool(const Entry&)>& on_entry_;
  const std::function<void(const WalkError&)>& on_error_;
  ErrorSink sink_;
  std::string abs_root_;
  std::string shown_root_;
  bool rewrite_ = false;
  Gitignore global_;
  const Gitignore* global_ptr_ = nullptr;
  std::vector<Frame> stack_;
  std::string path_;
  Entry entry_;
};

}  // namespace

std::string_view Entry::file_name() const {
  std::string_view p = path;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Walker::Walker(fs::path root, WalkOptions options) : root_(std::move(root)), options_(std::move(options)) {}

void Walker::run(const std::function<bool(const Entry&)>& on_entry,
                 const std::function<void(const WalkError&)>& on_error) const {
  WalkRun(root_, options_, on_entry, on_error).run();
}

}  // namespace qor::ignore
