// The reports of the Tier-1 categories metrics and todos, assembled from their per-file steps'
// results in one pass. These categories keep nothing per file in the inspection cache: every run
// takes all of its candidate files again.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <span>
#include <vector>

#include "inspect/scanners/metrics.h"
#include "inspect/scanners/todos.h"

namespace qor::inspect::dispatch {

// At most this many files in "top_files_by_loc", and to-do items in "items".
inline constexpr std::size_t kTopFiles = 20;
inline constexpr std::size_t kTodoItems = 100;

// "files", "symbols", "loc", "totals", "by_language" and "top_files_by_loc" (largest loc first,
// ties by display path byte-wise). A display path is the record's path below `root` by whole
// components, else the whole path, with every '\' made '/'.
nlohmann::json metrics_report(std::span<const scanners::metrics::FileMetrics> records,
                              const std::filesystem::path& root);

struct TodosReport {
  nlohmann::json report;  // "count", "by_kind" (all five markers), "items" (first 100), "drill_down_capped"
  std::vector<std::filesystem::path> scanned_files;  // the files the scan read, in file order
};

TodosReport todos_report(std::span<const scanners::todos::FileTodos> results);

}  // namespace qor::inspect::dispatch
