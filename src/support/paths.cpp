#include "support/paths.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace qor::paths {
namespace fs = std::filesystem;

namespace {

// Components of a path, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Steps through `path` along `root`'s components; where `path` goes on after them, or none.
std::optional<fs::path::iterator> after_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& r : root) {
    if (r.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != r) return std::nullopt;
    ++p;
  }
  return p;
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  fs::path out;
  std::size_t names = 0;  // components of `out` after its root, each removable by ".."
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      out = "/";
      names = 0;
    } else if (c == ".." && names > 0) {
      out = out.parent_path();
      --names;
    } else {
      out /= c;
      ++names;
    }
  }
  return out;
}

bool is_under(const fs::path& path, const fs::path& root) { return after_root(path, root).has_value(); }

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  auto p = after_root(path, root);
  if (!p) return std::nullopt;
  fs::path rest;
  for (auto it = *p; it != path.end(); ++it) rest /= *it;
  return rest;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

std::optional<fs::path> path_of_descriptor(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::array<char, PATH_MAX> buf;
  const ssize_t len = ::readlink(link, buf.data(), buf.size());
  if (len <= 0 || static_cast<std::size_t>(len) >= buf.size() || buf[0] != '/') return std::nullopt;
  const std::string_view target(buf.data(), static_cast<std::size_t>(len));
  if (target.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(target);
}

fs::path canonicalize_lenient(const fs::path& path) {
  if (auto c = try_canonical(path)) return *c;
  fs::path name = path.filename();
  fs::path parent = path.parent_path();
  if (!name.empty() && name != "." && name != ".." && !parent.empty()) {
    if (auto c = try_canonical(parent)) return *c / name;
  }
  return path;
}

bool path_matches(const fs::path& candidate, const fs::path& target) {
  if (components(candidate) == components(target)) return true;
  auto c = try_canonical(target);
  return c && components(candidate) == components(*c);
}

}  // namespace qor::paths
