// Language-server process bookkeeping shared with the signal thread, and the PATH search that
// finds server (and formatter) executables.
//
// ChildRegistry: the process-wide set of live language-server process ids. Each server leads its
// own process group, so its id is also its group id and one killpg ends the server with whatever
// it started. Shared by the manager, every client and the signal thread; all calls thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace qor::lsp::manager {

// The full path of a regular file named `name` in one of PATH's directories that we may execute
// (access(X_OK)), the first in PATH order; nothing when PATH is unset or no entry has one. Empty
// PATH entries are skipped rather than read as the working directory, and a name holding a '/'
// is never looked up. Reads the environment and the file system on every call.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);

class ChildRegistry {
 public:
  void register_pid(pid_t pid);
  void unregister(pid_t pid);
  // SIGKILL to the process group of every registered id; returns how many kill calls succeeded.
  // The set is left as it is: teardown unregisters.
  std::size_t kill_all();
  // Held by the spawner from before a spawn until the new id is registered, so a signal arriving
  // in between cannot miss the new server.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  void register_locked(pid_t pid, const std::unique_lock<std::mutex>&) { pids_.insert(pid); }

 private:
  std::mutex mu_;
  std::set<pid_t> pids_;
};

}  // namespace qor::lsp::manager
