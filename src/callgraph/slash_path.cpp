/*
 * Names a file as text: the path below the root if there is one, else the whole path, with
 * separators swapped after the UTF-8 conversion.
 */
#include "callgraph/slash_path.h"

#include <algorithm>

#include "support/paths.h"
#include "support/text.h"

namespace qor::callgraph {

std::string relative_slash_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto below = paths::relative_below(path, root);
  std::string out = text::to_utf8_lossy(below ? below->native() : path.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace qor::callgraph
