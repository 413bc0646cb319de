// CategoryOutcome: how one category run on the inspection worker pool ends, moved by value from
// the worker to whoever persists or reports it. Also the settle-bench lines: timing lines about
// category runs, written only while QOR_SETTLE_BENCH_LOG is present (any value, the empty one
// too; looked up for every line) and the log admits Info records for qor::inspect::manager.
//
// Outcomes are plain values; the settle-bench writers may run on any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "inspect/cache/cache.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"

namespace qor::inspect::manager {

struct CategoryRunOutput {
  // Absolute paths. From a job body or a scanner: every candidate file of the run. From the
  // incremental run: the files it rescanned (it is never persisted).
  std::vector<std::filesystem::path> files;
  std::vector<FileContribution> contributions;
  nlohmann::json report;
};

struct CategoryOutcome {
  std::filesystem::path project_root;
  std::filesystem::path inspect_dir;
  AggregateKey key;
  tl::expected<CategoryRunOutput, std::string> result;  // the error text unchanged, line feeds and all
  std::chrono::nanoseconds elapsed{0};                  // from the start of the run, monotonic
  std::uint64_t job_id = 0;
  InspectCategory category{};
};

// The time since `start`, never negative.
inline std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
}

CategoryOutcome completed_category_outcome(const Tier2Job& job, CategoryRunOutput output,
                                           std::chrono::nanoseconds elapsed);
CategoryOutcome failed_category_outcome(const Tier2Job& job, std::string error, std::chrono::nanoseconds elapsed);
// "{category} full rescan after entry-point cache miss failed: {error}".
std::string full_rescan_error(const Tier2Job& job, std::string error);

// Whether a settle-bench line would be written now.
bool settle_bench_enabled();
// "settle bench: tier2_category_start category=… job_id=… files=…".
void settle_bench_category_start(const Tier2Job& job);
// "settle bench: tier2_callgraph_snapshot_start files=…".
void settle_bench_snapshot_start(std::size_t files);
struct SnapshotCounts {
  std::size_t files = 0, built_files = 0, exported_symbols = 0, outbound_calls = 0, entry_points = 0;
};
// "settle bench: tier2_callgraph_snapshot_end files=… built_files=… exported_symbols=…
// outbound_calls=… entry_points=… ms=…".
void settle_bench_snapshot_end(const SnapshotCounts& counts, std::chrono::nanoseconds elapsed);
// The end line of an outcome: status=success with the numbers of files, contributions and the
// report's "count" (0 unless a non-negative integer), or status=failed with the error on one line.
void settle_bench_category_end(const CategoryOutcome& outcome);

}  // namespace qor::inspect::manager
