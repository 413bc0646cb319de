/*
 * Compares path components byte for byte with a fixed name list, over the whole path or just the
 * part below a root.
 */
#include "ignore/excluded.h"

#include <string>

#include "ignore/dir_names.h"
#include "support/paths.h"

namespace qor::ignore {
namespace fs = std::filesystem;

bool has_excluded_component(const fs::path& path) {
  for (const auto& c : path) {
    const std::string& s = c.native();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    if (dir_names::contains(dir_names::kExcludedComponents, s)) return true;
  }
  return false;
}

bool has_excluded_component_below(const fs::path& path, const std::optional<fs::path>& root) {
  // With root /target/app, /target/app/src is judged as src, so it passes.
  if (root && paths::is_under(path, *root)) return has_excluded_component(path.lexically_relative(*root));
  return has_excluded_component(path);
}

}  // namespace qor::ignore
