// InspectManager: the inspection subsystem's shared state, one per bridge process. The
// application context builds it once before the main loop; the main thread and the inspection
// workers share it for the whole run.
//
// Locks: the in-flight map and the map of open caches each have their own mutex. The in-flight
// lock is held only to look up, insert or remove entries: never during a run, never while waiting
// and never together with a cache's connection lock. The cache-map lock is held across a whole
// opening (inspect::manager::open_cache), so caches open one at a time; no cache lock is ever held
// while taking it. The counters are atomics.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "inspect/run/job.h"
#include "support/channel.h"

namespace qor::inspect::manager {

class Tier2Cache;
class VerifiedFiles;
// How a run ends (outcome.h, which needs this header).
struct CategoryOutcome;

// What a caller waiting for a category receives.
struct ReadyResult {
  nlohmann::json report;
};
struct CachedResult {
  bool in_flight = false;  // a run of the category was queued or running
  std::optional<nlohmann::json> report;
};
struct AbsentResult {
  bool in_flight = false;
};
struct FailedResult {
  std::string message;
};
using CategoryResult = std::variant<ReadyResult, CachedResult, AbsentResult, FailedResult>;

// The sending end of a caller's one-result channel; the caller keeps the receiving end.
using Waiter = Sender<CategoryResult>;

class InspectManager {
 public:
  // Out of line: the results channel's element type is complete only there.
  InspectManager();
  ~InspectManager();
  InspectManager(const InspectManager&) = delete;
  InspectManager& operator=(const InspectManager&) = delete;

  // The next job id: 1 for the first job of the process, never repeated.
  std::uint64_t next_job_id() { return job_counter_.fetch_add(1, std::memory_order_relaxed); }

  // Jobs for the dispatcher thread, and the outcomes of the jobs it ran. Both are set once when the
  // dispatcher starts (inspect::job_dispatcher::start_dispatcher) and stay empty until then. The results
  // are read by the main thread alone.
  Sender<Tier2Job> job_sender;
  Receiver<CategoryOutcome> results;

  // The longest time a synchronous run waits for its result.
  const std::chrono::milliseconds wait_limit{1000};

  // Moved once per finished background category run; the idle tick compares it with what it saw.
  std::atomic<std::uint64_t> finished{0};

  // Runs that are queued or running, by key, each with the callers waiting for its result.
  std::mutex in_flight_mutex;
  std::map<AggregateKey, std::vector<Waiter>> in_flight;

  // Every cache opened by this process, by database path; never emptied.
  std::mutex caches_mutex;
  std::map<std::filesystem::path, std::shared_ptr<Tier2Cache>> caches;

  // The stored files whose bytes inspect calls have already checked (aggregate_freshness.h).
  const std::unique_ptr<VerifiedFiles> verified_files;

 private:
  std::atomic<std::uint64_t> job_counter_{1};
};

}  // namespace qor::inspect::manager
