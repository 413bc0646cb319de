#include "lsp/manager.h"

#include <signal.h>

#include <vector>

namespace qor::lsp::manager {

void ChildRegistry::register_pid(pid_t pid) {
  std::lock_guard lk(mu_);
  pids_.insert(pid);
}

void ChildRegistry::unregister(pid_t pid) {
  std::lock_guard lk(mu_);
  pids_.erase(pid);
}

std::size_t ChildRegistry::kill_all() {
  std::vector<pid_t> ids;
  {
    std::lock_guard lk(mu_);
    ids.assign(pids_.begin(), pids_.end());
  }
  std::size_t killed = 0;
  for (pid_t id : ids) {
    if (::killpg(id, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace qor::lsp::manager
