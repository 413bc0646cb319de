#include "support/paths.h"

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

bool is_under(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (pc[i] != rc[i]) return false;
  return true;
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
