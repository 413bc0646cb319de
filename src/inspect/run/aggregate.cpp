/*
 * Hands a Tier-2 job to the aggregate function its category table entry names, and lists the
 * languages a scanner passes over in a set of files.
 */
#include "inspect/run/aggregate.h"

#include <cstddef>
#include <set>
#include <utility>

#include "inspect/category_table.h"

namespace qor::inspect::manager {

using nlohmann::json;
using scanners::SkippedLanguageSetting;

std::set<std::string> languages_skipped_set(const std::vector<std::filesystem::path>& files,
                                            SkippedLanguageSetting scanner) {
  std::set<std::string> names;
  // The cursor carries the position in `files` from one call to the next; the set absorbs repeated
  // languages.
  std::size_t cursor = 0;
  while (auto name = scanners::next_skipped_language(files, cursor, scanner)) names.emplace(*name);
  return names;
}

std::vector<std::string> languages_skipped(const std::vector<std::filesystem::path>& files,
                                           SkippedLanguageSetting scanner) {
  std::set<std::string> names = languages_skipped_set(files, scanner);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

json aggregate_category(const Tier2Job& job, const std::vector<FileContribution>& contributions, bool cap_items) {
  // A category without a table entry still gets a well-formed report: 12 contributions give count
  // 0, no items and scanned_files 12.
  const Category* category = find_category(job.category);
  return category ? category->aggregate(job, contributions, cap_items) : empty_aggregate(contributions.size());
}

json empty_aggregate(std::size_t scanned_files) {
  return json{{"count", 0}, {"items", json::array()}, {"scanned_files", scanned_files}};
}

}  // namespace qor::inspect::manager
