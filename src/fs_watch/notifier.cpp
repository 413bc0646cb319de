/*
 * Watches files and directory trees through inotify and hands changes to a handler as events or
 * errors. inotify watches single directories, so a recursive watch is built by walking the tree
 * and adding one watch per admitted directory, and it is kept up as directories appear, move or
 * vanish. One thread polls the inotify descriptor, translates each buffer under the mutex and
 * calls the handler after releasing it. Callers of watch and watch_count take the same mutex,
 * which guards the maps between descriptors and paths. An eventfd wakes the thread for shutdown.
 */
#include "fs_watch/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "ignore/walk.h"
#include "support/paths.h"

namespace qor::fs_watch {
namespace fs = std::filesystem;

namespace {

// Opening, reading and closing files is left out, so merely scanning the project raises no events.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories met below a root: never through a link, and never a file that replaced the directory.
constexpr std::uint32_t kSubdirFlags = IN_ONLYDIR | IN_DONT_FOLLOW;
// The two halves of a rename are paired within one read, so a large buffer also makes it rarer for
// them to be split.
constexpr std::size_t kReadBuffer = 64 * 1024;

// True for anything that exists and is not a directory; stat follows links, so a link to a file
// qualifies.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The errno value travels with the text because callers decide by it: ENOSPC ends a walk, while
// ENOENT and ENOTDIR are passed over when a new directory is adopted.
struct AddFailure {
  int code = 0;
  std::string message;
};

}  // namespace

// For example, message "x" with paths a and b gives: x about ["a", "b"].
std::string Error::display() const {
  if (paths.empty()) return message;
  std::string out = message + " about [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"' + paths[i].string() + '"';
  }
  return out + "]";
}

struct Notifier::State {
  struct Watch {
    std::string path;
    bool recursive = false;
    bool top = false;  // asked for by `watch`, not found by a walk
  };

  int fd = -1;
  int wake = -1;  // eventfd that ends the event thread
  Handler handler;
  Options options;
  mutable std::mutex mu;  // guards the two maps
  // by_wd resolves incoming events and by_path finds watches by name. They can disagree for a
  // moment: after a rename two paths may lead to one descriptor, and by_wd holds the newer path.
  // Code that removes an entry from one map therefore checks the other.
  std::unordered_map<int, Watch> by_wd;
  std::unordered_map<std::string, int> by_path;
  std::thread thread;

  ~State() {
    if (fd >= 0) ::close(fd);  // releases every watch at once
    if (wake >= 0) ::close(wake);
  }

  tl::expected<void, AddFailure> add_one(const std::string& path, bool recursive, bool top, std::uint32_t flags) {
    // A path already watched passes even at the limit, since adding it again normally updates its
    // watch instead of using up another.
    if (options.max_watches && by_wd.size() >= options.max_watches && !by_path.contains(path)) {
      return tl::unexpected(limit_failure(path));
    }
    int wd = ::inotify_add_watch(fd, path.c_str(), kMask | flags);
    if (wd < 0) {
      // Saved at once, because later library calls may overwrite errno.
      int code = errno;
      if (code == ENOSPC) return tl::unexpected(limit_failure(path));
      return tl::unexpected(AddFailure{code, fmt::format("cannot watch {}: {}", path, std::strerror(code))});
    }
    // inotify returns the existing descriptor when the same inode is added again, so this
    // assignment moves a renamed directory's watch to its new path.
    by_wd[wd] = Watch{path, recursive, top};
    by_path[path] = wd;
    return {};
  }

  // The configured limit and the kernel's own both end here with ENOSPC, so callers treat them
  // alike.
  AddFailure limit_failure(const std::string& path) const {
    return AddFailure{ENOSPC, fmt::format("inotify watch limit reached after {} watches while watching {}; raise "
                                          "fs.inotify.max_user_watches",
                                          by_wd.size(), path)};
  }

  bool admitted(const std::string& dir) const { return !options.watch_dir || options.watch_dir(fs::path(dir)); }

  // Watches `root` and, when recursive, every admitted directory below it. With `found`, each entry
  // below the root is reported: as created, or as renamed from under `moved_from`.
  tl::expected<void, AddFailure> add_tree(const std::string& root, bool recursive, bool top,
                                          std::vector<Result>* found, const std::string* moved_from) {
    // The root is watched before it is listed, so an entry created in between is not missed,
    // though it may be reported twice. A root asked for by watch() may be a file or a link; one
    // found later must be a real directory.
    if (auto r = add_one(root, recursive, top, top ? 0 : kSubdirFlags); !r) return r;
    if (!recursive) return {};
    ignore::WalkOptions walk;
    walk.rules = ignore::RuleOptions{false, false, false, false, false, {}};
    walk.skip_hidden = false;
    walk.parents = false;
    walk.global_excludes = std::optional<fs::path>{};
    // Directories the filter rejects are not entered, which saves the watches of their whole
    // subtree; files pass.
    walk.filter = [this](const ignore::Entry& e) { return e.type != ignore::FileType::Dir || admitted(e.path); };
    std::optional<AddFailure> limit;
    ignore::Walker(root, std::move(walk)).run([&](const ignore::Entry& e) {
      // The root already has its watch, and its own event comes from the caller.
      if (e.depth == 0) return true;
      if (e.type == ignore::FileType::Dir) {
        if (auto r = add_one(e.path, true, false, kSubdirFlags); !r && r.error().code == ENOSPC) {
          // Once the limit is reached further directories would fail as well, so the walk ends.
          // Watches added so far stay in place.
          limit = r.error();
          return false;
        }
        // Any other failure (unreadable, gone meanwhile) leaves just that directory unwatched.
      }
      if (found) {
        if (moved_from) {
          // Swaps the new root for the old one: with moved_from "/p/old", root "/p/new" and entry
          // "/p/new/x.c", the rest "/x.c" gives "/p/old/x.c" as the earlier path.
          found->push_back(Event{EventKind::Rename, {*moved_from + e.path.substr(root.size()), e.path}});
        } else {
          found->push_back(Event{EventKind::Create, {e.path}});
        }
      }
      return true;
    });
    if (limit) return tl::unexpected(std::move(*limit));
    return {};
  }

  // Drops the watches of `prefix` and everything below it, except those a later walk re-added
  // under another path (a renamed directory keeps its watch descriptors).
  void forget_under(const std::string& prefix) {
    for (auto it = by_path.begin(); it != by_path.end();) {
      if (!paths::is_under(it->first, prefix)) {
        ++it;
        continue;
      }
      // The watch is removed only if it still belongs to this path. After a rename from a to b the
      // descriptor is already recorded under b, so just the stale by_path entry for a goes.
      if (auto w = by_wd.find(it->second); w != by_wd.end() && w->second.path == it->first) {
        ::inotify_rm_watch(fd, it->second);
        by_wd.erase(w);
      }
      it = by_path.erase(it);
    }
  }

  // A directory appeared at `path` below the watch `parent`: watch it when the watch is recursive
  // and the filter admits it.
  void adopt_dir(const Watch& parent, const std::string& path, const std::string* moved_from,
                 std::vector<Result>& out) {
    // Files and subdirectories created before the new watch exists raise no events of their own,
    // so add_tree reports what it finds through out.
    if (!parent.recursive || !admitted(path)) return;
    auto r = add_tree(path, true, false, &out, moved_from);
    // A short-lived directory may be gone, or replaced by a file, before it can be watched; that
    // is normal and not reported.
    if (!r && r.error().code != ENOENT && r.error().code != ENOTDIR) {
      out.push_back(Error{std::move(r.error().message), {fs::path(path)}});
    }
  }

  // Translates one buffer of events into out, updating the maps on the way. The caller must hold
  // mu. Each record is a fixed header followed by ev->len bytes of name, so the offset advances by
  // both.
  void process(const char* buf, std::size_t len, std::vector<Result>& out) {
    struct PendingMove {
      std::uint32_t cookie;
      std::string path;
      bool is_dir;
      std::size_t index;  // of its Rename event in `out`
    };
    // The first halves of renames still waiting for their second half in this buffer. The stored
    // indexes stay valid because out only grows during the call.
    std::vector<PendingMove> moves;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      // An overflow event belongs to no watch, so it must be handled before the descriptor lookup,
      // which would discard it.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.emplace_back(Error{"inotify event queue overflowed; changes were lost", {}});
        continue;
      }
      auto wit = by_wd.find(ev->wd);
      if (wit == by_wd.end()) continue;  // a watch dropped a moment ago
      // A copy, because the entry may be erased or overwritten below while its path is still
      // needed.
      const Watch w = wit->second;
      // Without a name the event concerns the watched path itself. The case for "/" avoids a
      // double slash.
      const std::string path = !ev->len ? w.path : (w.path == "/" ? "/" : w.path + "/") + ev->name;
      const bool is_dir = ev->mask & IN_ISDIR;

      if (ev->mask & IN_IGNORED) {
        // A watched file replaced by a rename: keep watching the path.
        if (w.top && !w.recursive && is_regular_file(w.path)) {
          by_wd.erase(wit);
          if (add_one(w.path, false, true, 0)) out.push_back(Event{EventKind::Modify, {fs::path(w.path)}});
          continue;
        }
        by_wd.erase(wit);
        // The path may already have a newer descriptor, if the directory was deleted and created
        // again, and that entry must survive.
        if (auto p = by_path.find(w.path); p != by_path.end() && p->second == ev->wd) by_path.erase(p);
        continue;
      }
      if (ev->mask & IN_CREATE) {
        out.push_back(Event{EventKind::Create, {fs::path(path)}});
        if (is_dir) adopt_dir(w, path, nullptr, out);
      }
      if (ev->mask & IN_DELETE) out.push_back(Event{EventKind::Remove, {fs::path(path)}});
      if (ev->mask & IN_MODIFY) out.push_back(Event{EventKind::Modify, {fs::path(path)}});
      if (ev->mask & IN_ATTRIB) out.push_back(Event{EventKind::Metadata, {fs::path(path)}});
      if (ev->mask & IN_MOVED_FROM) {
        // The event is queued right away with the old path alone, which is what remains if no
        // second half follows.
        moves.push_back(PendingMove{ev->cookie, path, is_dir, out.size()});
        out.push_back(Event{EventKind::Rename, {fs::path(path)}});
      }
      if (ev->mask & IN_MOVED_TO) {
        auto m = std::find_if(moves.begin(), moves.end(), [&](const PendingMove& pm) { return pm.cookie == ev->cookie; });
        if (m != moves.end()) {
          // Completes the earlier event in place: {old} becomes {old, new}, at the position of the
          // first half.
          std::get<Event>(out[m->index]).paths.emplace_back(path);
          if (is_dir) {
            // This must come before forget_under. It records the kept descriptors under the new
            // path, and that is how forget_under knows to leave them alone; in the reverse order
            // they would be removed first.
            adopt_dir(w, path, &m->path, out);
            forget_under(m->path);
          }
          moves.erase(m);
        } else {
          // No first half in this buffer: the entry came from outside the watched directories or
          // its pair was split between reads. It is reported with the new path only.
          out.push_back(Event{EventKind::Rename, {fs::path(path)}});
          if (is_dir) adopt_dir(w, path, nullptr, out);
        }
      }
      // Below a root the parent directory's IN_DELETE already reports the removal, so this is
      // limited to paths asked for by watch().
      if ((ev->mask & IN_DELETE_SELF) && w.top) out.push_back(Event{EventKind::Remove, {fs::path(w.path)}});
      // The watch follows the inode to its new name, but the caller asked for the path, so the
      // path is reported as removed and the watch is given up.
      if ((ev->mask & IN_MOVE_SELF) && w.top && !w.recursive) {
        out.push_back(Event{EventKind::Remove, {fs::path(w.path)}});
        ::inotify_rm_watch(fd, ev->wd);  // its IN_IGNORED re-watches the path if a file is back there
      }
    }
    // A directory moved out of every watched tree: its watches follow it no more.
    for (const auto& m : moves)
      if (m.is_dir) forget_under(m.path);
  }

  void run() {
    alignas(inotify_event) char buf[kReadBuffer];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    std::vector<Result> out;
    for (;;) {
      // Waits without a timeout, so an idle notifier uses no processor time until a change or the
      // shutdown signal arrives.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested first, so shutdown wins over events still waiting to be read.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      {
        std::lock_guard lk(mu);
        process(buf, static_cast<std::size_t>(n), out);
      }
      // Called without the mutex, so the handler may call watch or watch_count; holding it here
      // would deadlock. It runs on the event thread, and the next read waits until it returns.
      for (auto& r : out) handler(std::move(r));
      out.clear();
    }
  }
};

Notifier::Notifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

tl::expected<std::unique_ptr<Notifier>, std::string> Notifier::create(Handler handler, Options options) {
  auto state = std::make_unique<State>();
  // Non-blocking, so a read that finds nothing returns EAGAIN and the loop goes back to poll.
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    int code = errno;
    if (code == EMFILE) return tl::unexpected(std::string("inotify instance limit reached; raise fs.inotify.max_user_instances"));
    return tl::unexpected(fmt::format("cannot open an inotify instance: {}", std::strerror(code)));
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return tl::unexpected(fmt::format("cannot create an eventfd: {}", std::strerror(errno)));
  // The handler and options must be in place before the thread starts, because it reads them
  // without the lock.
  state->handler = std::move(handler);
  state->options = std::move(options);
  // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved into the
  // Notifier, since the State itself does not move.
  State* s = state.get();
  state->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<Notifier>(new Notifier(std::move(state)));
}

// Signals the thread and joins it before State is destroyed, so the descriptors are closed only
// after their last use. The handler is not called once this returns.
Notifier::~Notifier() {
  std::uint64_t one = 1;
  if (::write(state_->wake, &one, sizeof one) < 0) {
    // An eventfd write fails only on counter overflow, which one write cannot reach.
  }
  if (state_->thread.joinable()) state_->thread.join();
}

tl::expected<void, std::string> Notifier::watch(const fs::path& path, bool recursive) {
  std::lock_guard lk(state_->mu);
  // The mutex is held for the whole walk, so events of a large tree wait until all its directories
  // are recorded. Entries that already exist are not reported.
  auto r = state_->add_tree(path.string(), recursive, true, nullptr, nullptr);
  if (!r) return tl::unexpected(std::move(r.error().message));
  return {};
}

// Counts descriptors, one for each watched directory or file, not the calls to watch.
std::size_t Notifier::watch_count() const {
  std::lock_guard lk(state_->mu);
  return state_->by_wd.size();
}

}  // namespace qor::fs_watch
