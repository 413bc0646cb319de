// The todos category's report, assembled from the per-file scan results in one pass. Todos keeps
// nothing per file in the inspection cache: every run takes all of its candidate files again.
//
// Pure function of its arguments; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "inspect/categories/todos/scan.h"

namespace qor::inspect::scanners::todos {

// At most this many to-do items in "items".
inline constexpr std::size_t kTodoItems = 100;

struct TodosReport {
  nlohmann::json report;  // "count", "by_kind" (all five markers), "items" (first 100), "drill_down_capped"
  std::vector<std::filesystem::path> scanned_files;  // the files the scan read, in file order
};

TodosReport todos_report(std::span<const FileTodos> results);

}  // namespace qor::inspect::scanners::todos
