#include "search_index/skip_heavy_dir.h"

#include <array>
#include <string_view>

namespace qor::search_index {

bool skip_heavy_dir(const ignore::Entry& entry) {
  if (entry.type != ignore::FileType::Dir) return true;
  static constexpr std::array<std::string_view, 9> kHeavy = {
      ".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"};
  std::string_view name = entry.file_name();
  for (auto h : kHeavy)
    if (name == h) return false;
  return true;
}

}  // namespace qor::search_index
