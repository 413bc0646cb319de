#include "bash_permissions/path_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/paths.h"

namespace qor::bash_permissions::scan {
namespace {

// Symbolic links followed while resolving one path, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The canonical form of a path that exists, links followed, as the kernel resolves it in one
// walk; none when it does not open or /proc cannot tell.
std::optional<std::string> resolve_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::filesystem::path> resolved = paths::path_of_descriptor(fd);
  ::close(fd);
  if (!resolved) return std::nullopt;
  return resolved->string();
}

// Puts the names of `text` before the names still to walk.
void queue_front(std::deque<std::string>& todo, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t slash = std::min(text.find('/', i), text.size());
    if (slash > i) parts.emplace_back(text.substr(i, slash - i));
    i = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The kernel resolves the longest prefix that opens in one walk; only the names after it are
// followed one by one. Answers that prefix resolved and takes its names off `todo`.
// A prefix opens only when every shorter one does, so the longest is found by bisection.
std::string resolve_longest_prefix(std::deque<std::string>& todo) {
  auto prefix_of = [&todo](std::size_t keep) {
    std::string prefix;
    for (std::size_t i = 0; i < keep; ++i) (prefix += '/') += todo[i];
    return prefix;
  };
  std::size_t fits = 0;  // components whose prefix the kernel can take at all
  for (std::size_t len = 0; fits < todo.size() && (len += todo[fits].size() + 1) < PATH_MAX;) ++fits;
  std::size_t lo = 0;  // the root always resolves
  std::size_t hi = fits;
  std::string lo_real = "/";
  while (lo < hi) {
    const std::size_t mid = hi == fits && lo == 0 ? hi : lo + (hi - lo + 1) / 2;  // the whole path first
    if (std::optional<std::string> resolved = resolve_existing(prefix_of(mid))) {
      lo = mid;
      lo_real = std::move(*resolved);
    } else {
      hi = mid - 1;
    }
  }
  todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(lo));
  return lo_real;
}

// Follows the names left below `real` (an existing directory, links resolved) one by one, links
// included; the names from the first one that does not exist on are kept as they are, cleaned.
std::string follow_rest(std::string real, std::deque<std::string>& todo) {
  std::vector<std::string> missing;  // names below it that do not exist
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else if (real != "/") {
        real.erase(std::max<std::size_t>(real.rfind('/'), 1));
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(std::move(part));
      continue;
    }
    const std::string candidate = join_path(real, part);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing.push_back(std::move(part));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      const ssize_t len = ::readlink(candidate.c_str(), target.data(), target.size());
      if (len <= 0 || static_cast<std::size_t>(len) >= target.size() || ++links > kMaxLinks) {
        missing.push_back(std::move(part));  // a loop or a link that changed under us: no further
        continue;
      }
      target.resize(static_cast<std::size_t>(len));
      if (target[0] == '/') real.erase(1);  // real always begins with the root
      queue_front(todo, target);
      continue;
    }
    real = candidate;
  }
  for (const std::string& part : missing) {
    if (real.back() != '/') real += '/';
    real += part;
  }
  return real;
}

}  // namespace

std::string normalize_path_text(std::string_view path) {
  std::string absolute;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return paths::normalize_path(std::filesystem::path(path)).string();
    absolute = join_path(cwd.string(), path);
  } else {
    absolute = std::string(path);
  }
  std::deque<std::string> todo;
  queue_front(todo, absolute);
  std::string real = resolve_longest_prefix(todo);
  return follow_rest(std::move(real), todo);
}

std::string clean_absolute(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string join_path(const std::string& dir, std::string_view rest) {
  if (rest.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_a_process(const std::string& absolute) {
  const std::string path = clean_absolute(absolute);
  if (path.rfind("/proc/", 0) != 0) return false;
  const std::size_t end = std::min(path.find('/', 6), path.size());
  const std::string_view which = std::string_view(path).substr(6, end - 6);
  return which == "self" || which == "thread-self" || which.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace qor::bash_permissions::scan
