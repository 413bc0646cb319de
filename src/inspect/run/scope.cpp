/*
 * Turns the paths of a request into a scope with one canonical form and derives its label from
 * that form. Normalising must come before sorting, and sorting before dropping repeats.
 */
#include "inspect/run/scope.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/hash.h"
#include "support/paths.h"

namespace qor::inspect::manager {

namespace fs = std::filesystem;

std::string scope_label(const std::vector<fs::path>& paths) {
  std::string bytes;
  for (const fs::path& p : paths) {
    bytes += p.native();
    // Marks where a path ends, so that "a", "bc" and "ab", "c" give different bytes.
    bytes.append({'\xFF', '\x00', '\xFF'});
  }
  return fmt::format("{:016x}", hash::siphash13(bytes));
}

InspectScope make_scope(const fs::path& root, std::vector<fs::path> resolved) {
  for (fs::path& p : resolved) p = paths::normalize_path(p);
  // fs::path orders component by component, as the scope's paths must be.
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  if (resolved.empty() || (resolved.size() == 1 && resolved.front() == paths::normalize_path(root)))
    return InspectScope::whole_project(root);
  // Computed before the list is moved into the scope.
  std::string label = scope_label(resolved);
  return {root, std::move(resolved), std::move(label)};
}

}  // namespace qor::inspect::manager
