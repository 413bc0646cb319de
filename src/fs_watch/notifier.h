// Notifier: file-system change notifications over inotify, with recursive watches.
//
// A recursive watch covers a directory and every directory below it that the caller's filter
// admits; directories that appear later (created, or moved in) are watched as they appear, and the
// files found in them at that moment are reported as created, so nothing written into a fresh
// directory before its watch existed goes unseen. Symbolic links are never followed below a watched
// root. A non-recursive watch covers one file (or one directory's direct entries); a watched file
// that is replaced by a rename keeps being watched under its path.
//
// What it does not do: it neither filters nor coalesces events (the consumer does), and it never
// watches a directory the filter refuses, so a dependency tree or build output cannot use up the
// user's inotify watch limit. When the limit is reached anyway, `watch` fails (and a directory that
// appears later is reported as an Error); watches already added stay until the notifier is dropped.
// A kernel queue overflow (events lost) is reported as an Error with no paths.
//
// Threading: `create` starts the notifier's own event thread, which runs the handler for every
// result, one at a time, in the order the kernel reported the changes. `watch` may be called from
// any thread while events flow. Destruction stops the event thread (the handler is never called
// afterwards) and releases every watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace qor::fs_watch {

// What happened. inotify cannot tell a permission change from a touch, so every attribute change
// is reported as Metadata; access events are not asked for.
enum class EventKind : std::uint8_t {
  Create,    // a file or directory appeared (also each file found in a directory that appeared)
  Remove,    // a file or directory was deleted, or a watched file itself went away
  Modify,    // a file's content was written
  Rename,    // paths {from, to} when both ends were seen, else the one end that was
  Metadata,  // attributes changed (times, permissions, ownership, link count)
};

struct Event {
  EventKind kind = EventKind::Modify;
  std::vector<std::filesystem::path> paths;
};

struct Error {
  std::string message;
  std::vector<std::filesystem::path> paths;

  // The message, then the paths it is about when there are any.
  std::string display() const;
};

using Result = std::variant<Event, Error>;
using Handler = std::function<void(Result)>;
// Whether a directory found below a recursive watch is watched and entered; the watched root
// itself is never asked about.
using DirFilter = std::function<bool(const std::filesystem::path& dir)>;

struct Options {
  // Default: every directory.
  DirFilter watch_dir;
  // Behave as if the user's watch limit were this many watches (0: the system's own limit only).
  // Lets tests reach the limit without changing a system setting.
  std::size_t max_watches = 0;
};

class Notifier {
 public:
  // Opens an inotify instance and starts the event thread. Fails when the instance cannot be
  // opened (for instance the user's instance limit is reached).
  static tl::expected<std::unique_ptr<Notifier>, std::string> create(Handler handler, Options options = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `path` (recursively: every admitted directory below it). Fails when `path` cannot be
  // watched or the watch limit is reached during the walk; a subdirectory that cannot be read is
  // skipped.
  tl::expected<void, std::string> watch(const std::filesystem::path& path, bool recursive);

  // The number of inotify watches held now.
  std::size_t watch_count() const;

  struct State;  // shared with the event thread, which the destructor joins

 private:
  explicit Notifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::fs_watch
