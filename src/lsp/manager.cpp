#include "lsp/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/text.h"

namespace qor::lsp::manager {

namespace {

namespace fs = std::filesystem;

// The components that count: a root, a leading ".", normal names and "..". Repeated separators,
// inner "." and a trailing separator are not components.
std::vector<std::string_view> path_components(std::string_view name) {
  std::vector<std::string_view> out;
  if (!name.empty() && name.front() == '/') out.push_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= name.size()) {
    std::size_t slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(i, slash - i);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    i = slash + 1;
  }
  return out;
}

// `base` followed by the components, a leading "." dropped and ".." kept.
fs::path join_components(fs::path base, const std::vector<std::string_view>& parts) {
  for (auto part : parts) {
    if (part == "." || part == "/") continue;
    base /= fs::path(std::string(part));
  }
  return base;
}

std::optional<std::string> usable_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !text::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

}  // namespace

bool is_executable(const fs::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_executable_on_path(std::string_view name) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  const bool cwd_known = !ec;
  const auto parts = path_components(name);
  if (cwd_known && parts.size() >= 2) {
    fs::path candidate = name.front() == '/' ? fs::path(std::string(name)) : join_components(cwd, parts);
    if (is_executable(candidate)) return candidate;
    return std::nullopt;
  }

  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  std::string_view entries(path_env);
  const fs::path program{std::string(name)};
  for (std::size_t i = 0; i <= entries.size();) {
    std::size_t colon = entries.find(':', i);
    if (colon == std::string_view::npos) colon = entries.size();
    std::string_view entry = entries.substr(i, colon - i);
    i = colon + 1;

    fs::path dir{std::string(entry)};
    auto entry_parts = path_components(entry);
    if (!entry_parts.empty() && entry_parts.front() == "~") {
      if (auto home = usable_home()) {
        entry_parts.erase(entry_parts.begin());
        dir = join_components(*home, entry_parts);
      }
    }
    // An empty entry leaves the bare name, which the checks take relative to the current
    // directory; a name starting with "/" replaces the directory.
    fs::path candidate = dir.empty() ? program : dir / program;
    if (is_executable(candidate)) return candidate;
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
