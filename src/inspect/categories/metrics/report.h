// The metrics category's report, assembled from the per-file records in one pass. Metrics keeps
// nothing per file in the inspection cache: every run takes all of its candidate files again.
//
// Pure function of its arguments; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <span>

#include "inspect/categories/metrics/scan.h"

namespace qor::inspect::scanners::metrics {

// At most this many files in "top_files_by_loc".
inline constexpr std::size_t kTopFiles = 20;

// "files", "loc", "totals", "by_language" and "top_files_by_loc" (largest loc first,
// ties by display path byte-wise). A display path is the record's path below `root` by whole
// components, else the whole path, with every '\' made '/'.
nlohmann::json metrics_report(std::span<const FileMetrics> records, const std::filesystem::path& root);

}  // namespace qor::inspect::scanners::metrics
