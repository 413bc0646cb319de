#include "inspect/diagnostics_category.h"

#include <array>

namespace qor::inspect::diagnostics_category {

bool walk_filter(std::string_view entry_name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {".git", "dist", "build", ".next", "target", ".turbo",
                                                                "node_modules"};
  for (auto n : kSkipped)
    if (n == entry_name) return false;
  return true;
}

}  // namespace qor::inspect::diagnostics_category
