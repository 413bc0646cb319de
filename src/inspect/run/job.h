// What one inspection run is about and what it is handed: the key a run and a cached report are
// filed under, the project a caller hands over, and the job record a run works from.
//
// Plain values. A job is owned by the thread that runs it and cloned for sub-runs; its shared
// handles (configuration snapshot, symbol cache, call-graph snapshot) are read-only or lock
// themselves.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "inspect/run/category.h"

namespace qor::inspect::manager {

// Built by the dead-code run before it scans; defined with that run.
struct DeadCodeSnapshot;

// A run's key and a cached report's key. Scope-bound categories carry the label of the request's
// scope ("project" for the whole project); every other category carries none, so a background
// refresh and a whole-project request of a Tier-2 category share one key. The key names no
// project: the bridge runs each key at most once at a time, whatever the root.
struct AggregateKey {
  std::optional<std::string> scope_label;
  InspectCategory category{};

  friend auto operator<=>(const AggregateKey&, const AggregateKey&) = default;
  friend bool operator==(const AggregateKey&, const AggregateKey&) = default;
};

// What a caller hands over for one project; moved into the job.
struct InspectContext {
  std::filesystem::path project_root;  // as the caller resolved it
  std::filesystem::path inspect_dir;   // <harness storage dir>/inspect, where the cache lives
  std::shared_ptr<const config::Config> config;
};

// One run of one category for one project.
struct Tier2Job {
  std::vector<std::filesystem::path> files;  // filled by the run (candidates) or by its parent
  // Set by a caller that must not spend its own time on the listing: the job's body lists the
  // candidate files into `files` first, limited to these paths (none: the whole project).
  std::optional<std::vector<std::filesystem::path>> list_within;
  std::filesystem::path project_root;
  std::filesystem::path inspect_dir;
  AggregateKey key;
  std::shared_ptr<const config::Config> config;
  std::uint64_t job_id = 0;  // 0 only for a job built to re-scope a cached report
  std::shared_ptr<const DeadCodeSnapshot> callgraph_snapshot;
  InspectCategory category{};  // equal to key.category
};

// The configured `max_callgraph_files`; the default without a configuration.
inline std::uint64_t callgraph_file_limit(const std::shared_ptr<const config::Config>& config) {
  return config ? config->max_callgraph_files : config::Config{}.max_callgraph_files;
}

// A job for `category` of the context's project (files empty, no snapshot).
Tier2Job make_job(const InspectContext& context, AggregateKey key, std::uint64_t job_id);

}  // namespace qor::inspect::manager
