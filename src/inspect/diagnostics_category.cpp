/*
 * Answers whether a walk keeps an entry: a name on the shared skip list gives false.
 */
#include "inspect/diagnostics_category.h"

#include "ignore/dir_names.h"

namespace qor::inspect::diagnostics_category {

bool walk_filter(std::string_view entry_name) {
  return !ignore::dir_names::contains(ignore::dir_names::kDiagnosticsWalkSkipped, entry_name);
}

}  // namespace qor::inspect::diagnostics_category
