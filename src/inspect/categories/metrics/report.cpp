/*
 * Folds per-file line counts into one JSON report: a single pass feeds the overall totals, the
 * totals per language and a list of candidates, which is then sorted and cut to the largest files.
 */
#include "inspect/categories/metrics/report.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "inspect/cache/stored_values.h"

namespace qor::inspect::scanners::metrics {
namespace fs = std::filesystem;

namespace {

struct Totals {
  std::uint64_t file_count = 0, loc = 0;

  void add(const FileMetrics& r) {
    ++file_count;
    loc += r.loc;
  }
  nlohmann::json to_json() const { return nlohmann::json{{"file_count", file_count}, {"loc", loc}}; }
};

struct TopFile {
  std::string file;
  std::uint64_t loc = 0;
};

std::string display_path(const fs::path& root, const fs::path& path) {
  std::string shown = manager::relative_file_key(root, path);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

}  // namespace

nlohmann::json metrics_report(std::span<const FileMetrics> records, const fs::path& root) {
  Totals all;
  // The keys are views of the records' language names, which are static text, so no name is copied
  // until the JSON is built.
  std::map<std::string_view, Totals> by_language;
  std::vector<TopFile> top;
  top.reserve(records.size());
  for (const FileMetrics& r : records) {
    all.add(r);
    by_language[r.language].add(r);
    top.push_back(TopFile{display_path(root, r.path), r.loc});
  }
  // Sorted before the cut, so which files survive a tie at the limit does not depend on input
  // order: b.cpp and a.cpp with 5 lines each come out a.cpp first.
  std::stable_sort(top.begin(), top.end(), [](const TopFile& a, const TopFile& b) {
    if (a.loc != b.loc) return a.loc > b.loc;
    return a.file < b.file;
  });
  if (top.size() > kTopFiles) top.resize(kTopFiles);

  nlohmann::json languages = nlohmann::json::object();
  for (const auto& [name, totals] : by_language) languages[std::string(name)] = totals.to_json();
  nlohmann::json top_files = nlohmann::json::array();
  // Each path is moved out, so the names in top must not be used after this loop.
  for (TopFile& t : top) {
    top_files.push_back(nlohmann::json{{"file", std::move(t.file)}, {"loc", t.loc}});
  }
  return nlohmann::json{{"files", all.file_count},
                        {"loc", all.loc},
                        {"totals", all.to_json()},
                        {"by_language", std::move(languages)},
                        {"top_files_by_loc", std::move(top_files)}};
}

}  // namespace qor::inspect::scanners::metrics
