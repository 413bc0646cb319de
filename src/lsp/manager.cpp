#include "lsp/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qor::lsp::manager {

std::optional<std::filesystem::path> find_executable_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  std::string_view dirs(path_env);
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return std::filesystem::path(std::move(candidate));
  }
  return std::nullopt;
}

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
