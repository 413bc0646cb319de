// Tier2Checks: the inspect command's check of the stored Tier-2 reports against the project's files
// (tier2_read.h), run on the inspection pool. The check lists the whole project and reads stored
// files, which on a large project takes seconds; the command waits for it only briefly and
// otherwise answers from the last check of the same scope, marked as not confirmed (stale).
//
// One check runs at a time: a call made while one runs starts none and may take that one's answer
// once it ends. A finished check is kept per scope label (a few labels at most) until a later one
// of the same scope replaces it. A check carries the basis it began from (how many file changes
// and finished runs the module had seen); while both stay the same its reading still speaks for the
// files, which on a large project is the only way a check's verdict ever counts.
//
// Threading: every member function on the main thread; the check itself on a pool worker, which
// only sends its reading on a channel the main thread drains.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "inspect/run/candidates.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"
#include "support/channel.h"
#include "support/worker_pool.h"

namespace qor::inspect {

using Tier2Results = std::array<manager::CategoryResult, manager::kTier2Categories.size()>;

// How a check reads the three categories for a scope: read_tier2_category for each unless a test
// stands in. Runs on a pool worker.
using Tier2Reader = std::function<Tier2Results(manager::InspectManager&, const manager::InspectContext&,
                                               const manager::InspectScope&)>;

// The reader the command uses: one Tier2ReadCall shared by the three categories.
Tier2Results read_tier2_reports(manager::InspectManager& manager, const manager::InspectContext& context,
                                const manager::InspectScope& scope);

// What the stored reports and the files could have moved by, as the module counted when a check
// began: the file changes the watcher reported and the Tier-2 runs that finished.
struct Tier2Basis {
  std::uint64_t changes = 0;
  std::uint64_t runs_finished = 0;
  bool operator==(const Tier2Basis&) const = default;
};

// What one check found.
struct Tier2Reading {
  std::uint64_t check = 0;  // which start() began it
  Tier2Basis basis;
  std::string scope_label;
  Tier2Results results;
  std::exception_ptr failure;  // what the reader threw; results are then empty
};

class Tier2Checks {
 public:
  // Begins a check of `scope` on `pool` unless one is running; the new check's number, or nothing.
  std::optional<std::uint64_t> start(worker_pool::WorkerPool& pool, std::shared_ptr<manager::InspectManager> manager,
                                     manager::InspectContext context, manager::InspectScope scope,
                                     const Tier2Reader& reader, Tier2Basis basis);
  // The running check's reading when it has ended by `deadline` (a past one: does not wait); it is then
  // also kept as its scope's last reading.
  std::optional<Tier2Reading> finished_by(std::chrono::steady_clock::time_point deadline);
  // The last reading of `label` that did not throw, if any.
  const Tier2Reading* last(const std::string& label) const;
  bool running() const { return running_.has_value(); }

 private:
  static constexpr std::size_t kKeptScopes = 16;
  std::uint64_t checks_ = 0;
  std::optional<Receiver<Tier2Reading>> running_;
  std::map<std::string, Tier2Reading> last_;
};

// A result read by a check whose basis still holds, with whether a run is in flight now.
manager::CategoryResult still_current(manager::CategoryResult result, bool in_flight);

// What a result read by an earlier check says now: a ready report was ready then, and is shown
// as not confirmed (stale, with whether a run is in flight now); the rest stands as it was.
manager::CategoryResult unconfirmed(manager::CategoryResult result, bool in_flight);

}  // namespace qor::inspect
