#include "ignore/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "support/data_parallel.h"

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
bool list_dir(const std::string& dir, std::vector<Child>& out, bool sorted) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.push_back(Child{n, e->d_type});
  }
  ::closedir(d);
  if (sorted) std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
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

// What every run of a walker shares: the root as walked and as shown, the ignore rules above it,
// the global excludes, and the decision about one listed entry.
class WalkBase {
 public:
  WalkBase(const fs::path& root, const WalkOptions& options, const std::function<void(const WalkError&)>& on_error)
      : options_(options), rules_(options.rules), on_error_(on_error) {
    resolve_root(root);
    if (on_error_) {
      sink_ = [this](const fs::path& file, const std::string& msg) { report(WalkError{file.string(), msg}); };
    }
    read_global_excludes();
  }
  // The error sink and the global excludes' pointer refer to the run itself.
  WalkBase(const WalkBase&) = delete;
  WalkBase& operator=(const WalkBase&) = delete;

 protected:
  // One thread's scratch: the entry being decided, its absolute path and, when links are
  // followed, the status of what it names. Reused: no allocation per file.
  struct Scratch {
    Entry entry;
    std::string path;
    struct stat target;
    bool identified = false;
  };

  virtual void report(const WalkError& error) {
    if (on_error_) on_error_(error);
  }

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

  // Fills `entry` with the root itself; false when it cannot be read (reported). `st` is then the
  // root's status.
  bool stat_root(Entry& entry, struct stat& st) {
    entry.path = shown_root_;
    entry.depth = 0;
    if (::stat(abs_root_.c_str(), &st) != 0) {
      report(WalkError{entry.path, std::strerror(errno)});
      return false;
    }
    entry.type = type_of_mode(st.st_mode);
    return true;
  }

  // Lists `dir` into `children`; an unreadable directory is reported and gives false.
  bool list(const std::string& dir, std::vector<Child>& children, bool sorted) {
    if (list_dir(dir, children, sorted)) return true;
    report(WalkError{shown(dir), std::strerror(errno)});
    return false;
  }

  // The rules of a listed directory: its own ignore files over its parent's, or its parent's when
  // it has none and `force_rules` is false.
  std::shared_ptr<const DirRules> rules_of(const std::string& dir, const std::vector<Child>& children,
                                           const std::shared_ptr<const DirRules>& parent, bool force_rules) {
    DirNames names = names_from_listing(children, rules_);
    if (!force_rules && !any_name(names)) return parent;
    auto rules = load_dir_rules(dir, parent, names, rules_, sink_);
    built(rules);
    return rules;
  }

  virtual void built(const std::shared_ptr<const DirRules>& rules) {
    if (options_.on_rules) options_.on_rules(rules);
  }

  // Decides about the listed entry `c` of `dir` (at `depth`, under `rules`) and fills the scratch:
  // true when it is reported. `on_way_down` tells whether a directory's status names one already on
  // the way down from the root.
  template <typename OnWayDown>
  bool decide(const std::string& dir, const DirRules* rules, std::size_t depth, const Child& c, Scratch& s,
              const OnWayDown& on_way_down) const {
    const bool hidden = c.name[0] == '.';
    if (options_.skip_hidden && hidden && !options_.override_rule) return false;
    s.path.assign(dir);
    if (s.path.size() > 1) s.path.push_back('/');
    s.path += c.name;
    s.entry.type = type_of_dirent(c.d_type, s.path);
    s.entry.depth = depth;
    s.identified = follow(s, on_way_down);
    if (rewrite_) {
      s.entry.path.assign(shown_root_).append(s.path, abs_root_.size());
    } else {
      s.entry.path.assign(s.path);
    }
    const Override decided = options_.override_rule ? options_.override_rule(s.entry) : Override::None;
    return admitted(rules, s, hidden, decided);
  }

  const WalkOptions& options_;
  const RuleOptions& rules_;
  const std::function<void(const WalkError&)>& on_error_;
  ErrorSink sink_;
  std::string abs_root_;
  std::string shown_root_;
  bool rewrite_ = false;
  Gitignore global_;
  const Gitignore* global_ptr_ = nullptr;

 private:
  // With links followed, the entry becomes what its path names (a link to a directory already on
  // the way down stays a link); true, with `target` the named file's status, when it was looked up.
  template <typename OnWayDown>
  bool follow(Scratch& s, const OnWayDown& on_way_down) const {
    if (!options_.follow_links || (s.entry.type != FileType::Symlink && s.entry.type != FileType::Dir) ||
        ::stat(s.path.c_str(), &s.target) != 0) {
      return false;
    }
    const FileType followed = type_of_mode(s.target.st_mode);
    if (s.entry.type == FileType::Dir || followed != FileType::Dir || !on_way_down(s.target)) s.entry.type = followed;
    return true;
  }

  // Whether the entry is reported: the override first, then the hidden-file rule, the caller's
  // filter and the ignore rules of its directory.
  bool admitted(const DirRules* rules, const Scratch& s, bool hidden, Override decided) const {
    if (decided == Override::Refuse) return false;
    if (decided == Override::None && options_.skip_hidden && hidden) return false;
    if (options_.filter && !options_.filter(s.entry)) return false;
    return !(decided == Override::None && rules && (!rules->chain.empty() || global_ptr_) &&
             match_path(*rules, global_ptr_, rules_, s.path, s.entry.type == FileType::Dir) == Match::Ignore);
  }
};

// One run of a walker on the caller's thread, in walk order: the stack of the directories still
// being listed.
class WalkRun : public WalkBase {
 public:
  WalkRun(const fs::path& root, const WalkOptions& options, const std::function<bool(const Entry&)>& on_entry,
          const std::function<void(const WalkError&)>& on_error)
      : WalkBase(root, options, on_error), on_entry_(on_entry) {}

  void run() {
    const std::shared_ptr<const DirRules> above = parent_rules();
    struct stat st;
    if (!stat_root(scratch_.entry, st)) return;
    if (!on_entry_(scratch_.entry) || scratch_.entry.type != FileType::Dir) return;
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
  // Lists a directory and pushes it with its rules; an unreadable directory is skipped.
  void enter(std::string dir, const std::shared_ptr<const DirRules>& parent, std::size_t depth, bool force_rules,
             const struct stat* id) {
    Frame f;
    f.depth = depth;
    if (id) {
      f.dev = id->st_dev;
      f.ino = id->st_ino;
    }
    if (!list(dir, f.children, true)) return;
    f.rules = rules_of(dir, f.children, parent, force_rules);
    f.dir = std::move(dir);
    stack_.push_back(std::move(f));
  }

  // A directory already on the way down from the root: entering it again would never end.
  bool on_current_path(const struct stat& target) const {
    return std::any_of(stack_.begin(), stack_.end(),
                       [&](const Frame& fr) { return fr.dev == target.st_dev && fr.ino == target.st_ino; });
  }

  // Reports one listed entry of `f` and enters it when it is a directory; false when the caller
  // ended the walk. `c` and `f` may dangle once a directory was entered.
  bool visit_child(Frame& f, const Child& c) {
    if (!decide(f.dir, f.rules.get(), f.depth, c, scratch_,
                [this](const struct stat& t) { return on_current_path(t); })) {
      return true;
    }
    const bool is_dir = scratch_.entry.type == FileType::Dir;
    if (!on_entry_(scratch_.entry)) return false;
    if (is_dir) {
      auto rules = f.rules;  // `f` may move when the stack grows
      const std::size_t depth = f.depth + 1;
      enter(scratch_.path, rules, depth, false, scratch_.identified ? &scratch_.target : nullptr);
    }
    return true;
  }

  const std::function<bool(const Entry&)>& on_entry_;
  std::vector<Frame> stack_;
  Scratch scratch_;
};

// One run of a walker on the threads of the data-parallel pool. A shared stack holds the work: a
// directory to list, or a slice of a listed directory's entries to decide about and report. A
// thread that lists a directory keeps its first slice and pushes the others, so a directory of
// a thousand files is shared out as well as a thousand directories are. The run ends when the
// stack is empty and no thread holds work (which could push more).
class ParallelWalkRun : public WalkBase {
 public:
  ParallelWalkRun(const fs::path& root, const WalkOptions& options, const Walker::ParallelEntry& on_entry,
                  const std::function<void(const WalkError&)>& on_error)
      : WalkBase(root, options, on_error), on_entry_(on_entry) {}

  void run() {
    const std::shared_ptr<const DirRules> above = parent_rules();
    Scratch s;
    struct stat st;
    if (!stat_root(s.entry, st)) return;
    if (!on_entry_(0, s.entry) || s.entry.type != FileType::Dir) return;
    Task root;
    root.dir = abs_root_;
    root.rules = above;
    root.depth = 1;
    root.ancestors = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, nullptr});
    root.force_rules = true;
    pending_.push_back(std::move(root));
    data_parallel::run_workers([this](std::size_t worker) { work(worker); });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Entries per slice: enough that taking a slice costs little beside reporting its entries.
  static constexpr std::size_t kSlice = 16;

  // The directories on the way down from the root, kept when links are followed (cycle test).
  struct Ancestor {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const Ancestor> up;
  };
  // A listed directory, shared by the slices of its entries.
  struct Listing {
    std::string dir;  // absolute
    std::shared_ptr<const DirRules> rules;
    std::size_t depth = 0;
    std::shared_ptr<const Ancestor> ancestors;  // this directory first; only when links are followed
    std::vector<Child> children;
  };
  // Without `listing`: the directory `dir` to list below the rules `rules` of its parent. With it:
  // the entries [begin, end) of that listing.
  struct Task {
    std::string dir;
    std::shared_ptr<const DirRules> rules;
    std::size_t depth = 0;
    std::shared_ptr<const Ancestor> ancestors;
    bool force_rules = false;
    std::shared_ptr<const Listing> listing;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // Callers' error and rule callbacks need not be thread-safe: they are called one at a time.
  void report(const WalkError& error) override {
    if (!on_error_) return;
    std::lock_guard lock(callback_mu_);
    on_error_(error);
  }
  void built(const std::shared_ptr<const DirRules>& rules) override {
    if (!options_.on_rules) return;
    std::lock_guard lock(callback_mu_);
    options_.on_rules(rules);
  }

  // A callback that throws ends the walk; the run rethrows once every thread is out, as a thread
  // that left without its task finished would leave the others waiting for it.
  void work(std::size_t worker) {
    Scratch s;
    while (std::optional<Task> task = next_task()) {
      if (!stopped_.load(std::memory_order_relaxed)) {
        try {
          if (task->listing) {
            visit_slice(worker, *task->listing, task->begin, task->end, s);
          } else {
            visit_dir(worker, *task, s);
          }
        } catch (...) {
          std::lock_guard lock(callback_mu_);
          if (!failure_) failure_ = std::current_exception();
          stopped_.store(true, std::memory_order_relaxed);
        }
      }
      finish_task();
    }
  }

  std::optional<Task> next_task() {
    std::unique_lock lock(mu_);
    while (pending_.empty() && busy_ > 0) wake_.wait(lock);
    if (pending_.empty()) return std::nullopt;
    Task t = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return t;
  }

  void finish_task() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0 && pending_.empty()) wake_.notify_all();
  }

  void push(Task t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    wake_.notify_one();
  }

  void visit_dir(std::size_t worker, Task& task, Scratch& s) {
    auto listing = std::make_shared<Listing>();
    if (!list(task.dir, listing->children, false)) return;
    listing->rules = rules_of(task.dir, listing->children, task.rules, task.force_rules);
    listing->dir = std::move(task.dir);
    listing->depth = task.depth;
    listing->ancestors = std::move(task.ancestors);
    const std::size_t n = listing->children.size();
    for (std::size_t begin = kSlice; begin < n; begin += kSlice) {
      Task slice;
      slice.listing = listing;
      slice.begin = begin;
      slice.end = std::min(n, begin + kSlice);
      push(std::move(slice));
    }
    visit_slice(worker, *listing, 0, std::min(n, kSlice), s);
  }

  void visit_slice(std::size_t worker, const Listing& l, std::size_t begin, std::size_t end, Scratch& s) {
    const auto on_way_down = [&l](const struct stat& t) {
      for (const Ancestor* a = l.ancestors.get(); a; a = a->up.get()) {
        if (a->dev == t.st_dev && a->ino == t.st_ino) return true;
      }
      return false;
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (stopped_.load(std::memory_order_relaxed)) return;
      if (!decide(l.dir, l.rules.get(), l.depth, l.children[i], s, on_way_down)) continue;
      if (!on_entry_(worker, s.entry)) {
        stopped_.store(true, std::memory_order_relaxed);
        return;
      }
      if (s.entry.type != FileType::Dir) continue;
      Task sub;
      sub.dir = s.path;
      sub.rules = l.rules;
      sub.depth = l.depth + 1;
      if (options_.follow_links) {
        sub.ancestors = s.identified
                            ? std::make_shared<const Ancestor>(Ancestor{s.target.st_dev, s.target.st_ino, l.ancestors})
                            : l.ancestors;
      }
      push(std::move(sub));
    }
  }

  const Walker::ParallelEntry& on_entry_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Task> pending_;  // guarded by mu_
  std::size_t busy_ = 0;       // tasks being worked on; guarded by mu_
  std::atomic<bool> stopped_{false};
  std::mutex callback_mu_;
  std::exception_ptr failure_;  // guarded by callback_mu_ while the threads run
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

void Walker::run_parallel(const ParallelEntry& on_entry, const std::function<void(const WalkError&)>& on_error) const {
  ParallelWalkRun(root_, options_, on_entry, on_error).run();
}

std::size_t Walker::parallel_workers() { return data_parallel::concurrency(); }

}  // namespace qor::ignore
