// The process side of a language server: the registry of live server processes that the signal
// thread kills, the thread that keeps the tail of a server's error output, and the texts made from
// that tail for failure messages. A server's group is ended by process::terminate_process_group.
//
// Every server leads its own session and process group (see process::spawn_piped), so its pid is
// also its group id and one killpg reaches whatever it started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qor::lsp::manager {

// The process-wide set of live language-server process ids. Shared by the manager, every client
// and the signal thread; all calls thread-safe.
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

namespace qor::lsp::client {

// The last lines of one server's error output. Written only by its error-output thread.
struct StderrTail {
  static constexpr std::size_t kMaxLines = 64;
  static constexpr std::size_t kMaxLineBytes = 4096;
  std::mutex mu;
  std::deque<std::string> lines;
};

// Body of the error-output thread: reads `fd` line by line into the tail until the stream ends
// or a line is not UTF-8; closes `fd`. A line longer than 4096 bytes keeps "..." and its end.
void stderr_tail_loop(std::shared_ptr<StderrTail> tail, int fd);
// The tail's lines joined with "\n".
std::string stderr_tail_text(StderrTail& tail);
// Returns once the tail holds something, or after about 100 ms.
void wait_for_stderr(StderrTail& tail);
// At most 2048 bytes ("..." and the end when longer), every line indented by two blanks.
std::string format_stderr_tail(std::string_view text);
// One sentence telling what the error output suggests (a broken package-manager shim, a missing
// rustup component) or where to look.
std::string package_manager_hint(std::string_view name, std::string_view stderr_text);

}  // namespace qor::lsp::client
