#include "inspect/dispatch/tier1_reports.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "inspect/manager/stored_values.h"

namespace qor::inspect::dispatch {
namespace fs = std::filesystem;

namespace {

struct Totals {
  std::uint64_t file_count = 0, symbol_count = 0, loc = 0;

  void add(const scanners::metrics::FileMetrics& r) {
    ++file_count;
    symbol_count += r.symbol_count;
    loc += r.loc;
  }
  // Serves both the overall totals and each language, so the two have the same keys.
  nlohmann::json to_json() const {
    return nlohmann::json{{"file_count", file_count}, {"symbol_count", symbol_count}, {"loc", loc}};
  }
};

struct TopFile {
  std::string file;
  std::uint64_t loc = 0;
  std::uint64_t symbol_count = 0;
};

std::string display_path(const fs::path& root, const fs::path& path) {
  std::string shown = manager::relative_file_key(root, path);
  // Makes the stored key read the same on every platform: "src\a.cpp" is shown as "src/a.cpp".
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

constexpr std::array<std::string_view, 5> kMarkers = {"TODO", "FIXME", "HACK", "XXX", "BUG"};

}  // namespace

nlohmann::json metrics_report(std::span<const scanners::metrics::FileMetrics> records, const fs::path& root) {
  Totals all;
  // The keys are views of the records' language names, so the records must outlive the map; its
  // order is by name.
  std::map<std::string_view, Totals> by_language;
  std::vector<TopFile> top;
  top.reserve(records.size());
  for (const scanners::metrics::FileMetrics& r : records) {
    all.add(r);
    by_language[r.language].add(r);
    top.push_back(TopFile{display_path(root, r.path), r.loc, r.symbol_count});
  }
  // Largest first, ties by path: b.cpp with 50 lines and a.cpp with 50 come out as a.cpp, b.cpp,
  // whatever order the records arrived in.
  std::stable_sort(top.begin(), top.end(), [](const TopFile& a, const TopFile& b) {
    if (a.loc != b.loc) return a.loc > b.loc;
    return a.file < b.file;
  });
  // Cutting must follow the sort, or the largest files could be lost.
  if (top.size() > kTopFiles) top.resize(kTopFiles);

  nlohmann::json languages = nlohmann::json::object();
  for (const auto& [name, totals] : by_language) languages[std::string(name)] = totals.to_json();
  nlohmann::json top_files = nlohmann::json::array();
  for (TopFile& t : top) {
    top_files.push_back(nlohmann::json{{"file", std::move(t.file)}, {"loc", t.loc}, {"symbol_count", t.symbol_count}});
  }
  return nlohmann::json{{"files", all.file_count},
                        {"symbols", all.symbol_count},
                        {"loc", all.loc},
                        {"totals", all.to_json()},
                        {"by_language", std::move(languages)},
                        {"top_files_by_loc", std::move(top_files)}};
}

TodosReport todos_report(std::span<const scanners::todos::FileTodos> results) {
  TodosReport out;
  // The braces zero the counters; slot i belongs to kMarkers[i].
  std::array<std::uint64_t, kMarkers.size()> by_kind{};
  std::uint64_t count = 0;
  nlohmann::json items = nlohmann::json::array();
  for (const scanners::todos::FileTodos& file : results) {
    if (file.scanned_path) out.scanned_files.emplace_back(*file.scanned_path);
    for (const scanners::todos::TodoItem& item : file.items) {
      ++count;
      // A marker outside the list still counts in the total, so the kinds may add up to less than
      // `count`.
      if (auto it = std::find(kMarkers.begin(), kMarkers.end(), item.marker); it != kMarkers.end()) {
        ++by_kind[static_cast<std::size_t>(it - kMarkers.begin())];
      }
      // Items are kept in scan order until the list is full; later ones are only counted.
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
  // Every kind is written, including those with a count of zero, so readers can rely on the keys.
  for (std::size_t i = 0; i < kMarkers.size(); ++i) kinds[std::string(kMarkers[i])] = by_kind[i];
  // Exactly kTodoItems items is not capped; one more is.
  out.report = nlohmann::json{{"count", count},
                              {"by_kind", std::move(kinds)},
                              {"items", std::move(items)},
                              {"drill_down_capped", count > kTodoItems}};
  return out;
}

}  // namespace qor::inspect::dispatch
