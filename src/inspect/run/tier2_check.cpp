/*
 * Runs the three Tier-2 reads one after another and moves that work onto a pool worker. A start
 * hands the worker the sending end of a fresh channel and keeps the receiving end, which doubles
 * as the mark that a check is running. Collecting the reading clears that mark and files the
 * reading under its scope label. The two functions at the end restate a stored result, for a basis
 * that still holds and for one that may not.
 */
#include "inspect/run/tier2_check.h"

#include <utility>
#include <variant>

#include "inspect/run/tier2_read.h"

namespace qor::inspect {

using namespace manager;

Tier2Results read_tier2_reports(InspectManager& manager, const InspectContext& context, const InspectScope& scope) {
  Tier2ReadCall call(manager);
  Tier2Results out;
  for (std::size_t i = 0; i < kTier2Categories.size(); ++i)
    out[i] = read_tier2_category(manager, context, kTier2Categories[i], scope, call);
  return out;
}

std::optional<std::uint64_t> Tier2Checks::start(worker_pool::WorkerPool& pool, std::shared_ptr<InspectManager> manager,
                                                InspectContext context, InspectScope scope, const Tier2Reader& reader,
                                                Tier2Basis basis) {
  if (running_) return std::nullopt;
  // Numbering starts at 1, so the 0 of a default reading names no check.
  const std::uint64_t check = ++checks_;
  auto [done, receiver] = make_channel<Tier2Reading>();
  // The task owns copies of what it uses, the reader included, because it may run after start has
  // returned.
  pool.submit([done = std::move(done), manager = std::move(manager), context = std::move(context),
               scope = std::move(scope), reader, check, basis] {
    Tier2Reading reading{check, basis, scope.label, {}, nullptr};
    try {
      reading.results = reader(*manager, context, scope);
    } catch (...) {
      // Carried over as data, so the reading is still sent and the main thread decides what to do
      // with the exception.
      reading.failure = std::current_exception();
    }
    done.send(std::move(reading));
  });
  running_ = std::move(receiver);
  return check;
}

std::optional<Tier2Reading> Tier2Checks::finished_by(std::chrono::steady_clock::time_point deadline) {
  if (!running_) return std::nullopt;
  std::optional<Tier2Reading> reading;
  // Only a timeout leaves the check marked as running; a closed channel falls through, so a later
  // start is possible.
  if (running_->recv_until(deadline, reading) == RecvStatus::Timeout) return std::nullopt;
  running_.reset();  // ended, with a reading or (a dropped job) without
  if (!reading) return std::nullopt;
  if (!reading->failure) {
    // A 17th label empties the whole map before it is stored, while a label already kept just
    // replaces its own reading.
    if (last_.size() >= kKeptScopes && !last_.contains(reading->scope_label)) last_.clear();
    last_.insert_or_assign(reading->scope_label, *reading);
  }
  return reading;
}

// The pointer leads into the map, so it must not be held across a later finished_by, which may
// overwrite or clear the entry.
const Tier2Reading* Tier2Checks::last(const std::string& label) const {
  auto it = last_.find(label);
  return it == last_.end() ? nullptr : &it->second;
}

CategoryResult still_current(CategoryResult result, bool in_flight) {
  if (auto* cached = std::get_if<CachedResult>(&result)) cached->in_flight = in_flight;
  if (auto* absent = std::get_if<AbsentResult>(&result)) absent->in_flight = in_flight;
  return result;
}

CategoryResult unconfirmed(CategoryResult result, bool in_flight) {
  if (auto* ready = std::get_if<ReadyResult>(&result)) return CachedResult{in_flight, std::move(ready->report)};
  return still_current(std::move(result), in_flight);
}

}  // namespace qor::inspect
