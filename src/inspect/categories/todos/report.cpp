/*
 * Turns the per-file scan results into one report in a single pass that keeps file order: items
 * are counted in full but listed only up to a limit, and the paths of scanned files are gathered
 * alongside.
 */
#include "inspect/categories/todos/report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::inspect::scanners::todos {
TodosReport todos_report(std::span<const FileTodos> results) {
  TodosReport out;
  std::array<std::uint64_t, kMarkers.size()> by_kind{};
  std::uint64_t count = 0;
  nlohmann::json items = nlohmann::json::array();
  for (const FileTodos& file : results) {
    if (file.scanned_path) out.scanned_files.emplace_back(*file.scanned_path);
    for (const TodoItem& item : file.items) {
      // Counted before the limit is checked, so 130 items give a count of 130 with 100 listed.
      ++count;
      if (auto it = std::find(kMarkers.begin(), kMarkers.end(), item.marker); it != kMarkers.end()) {
        ++by_kind[static_cast<std::size_t>(it - kMarkers.begin())];
      }
      if (items.size() < kTodoItems) {
        items.push_back(nlohmann::json{{"file", item.file},
                                       {"line", item.line},
                                       {"marker", item.marker},
                                       {"author", item.owner ? nlohmann::json(*item.owner) : nlohmann::json(nullptr)},
                                       {"text", item.text}});
      }
    }
  }
  nlohmann::json kinds = nlohmann::json::object();
  // Every marker gets a key, with 0 for one that did not occur.
  for (std::size_t i = 0; i < kMarkers.size(); ++i) kinds[std::string(kMarkers[i])] = by_kind[i];
  // The capped flag needs an item past the limit: 100 items leave it false, 101 set it.
  out.report = nlohmann::json{{"count", count},
                              {"by_kind", std::move(kinds)},
                              {"items", std::move(items)},
                              {"drill_down_capped", count > kTodoItems}};
  return out;
}

}  // namespace qor::inspect::scanners::todos
