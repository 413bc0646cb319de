#include "support/paths.h"

namespace qor::paths {
namespace fs = std::filesystem;

namespace {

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

bool is_under(const fs::path& path, const fs::path& root) { return after_root(path, root).has_value(); }

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  auto p = after_root(path, root);
  if (!p) return std::nullopt;
  fs::path rest;
  for (auto it = *p; it != path.end(); ++it) rest /= *it;
  return rest;
}

}  // namespace qor::paths
