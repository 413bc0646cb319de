// The inspection categories as the run model reaches them: one interface, one table. A category
// lives in its own folder under categories/ and joins here by one line in category_table.cpp; the
// run model (run/) and the cache (cache/) name no category and ask this table instead.
//
// Every category is stateless and shared by every thread; the table is built once, on first use.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "inspect/cache/cache.h"
#include "inspect/run/job.h"
#include "inspect/run/outcome.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect {

// How a job's extra inputs are made ready before a scan or a report reads them.
enum class JobInputs {
  KeepOrBuild,    // keep what the job carries, build what it lacks
  Rebuild,        // build afresh: the project is about to be judged whole again
  FromCacheRows,  // the cache's rows stand for them (re-scoping a stored report)
};

class Category {
 public:
  virtual ~Category() = default;

  virtual manager::InspectCategory code() const = 0;

  // The job body on the inspection pool, `start` being when the job began. Never called for a
  // disabled code.
  virtual manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                           std::chrono::steady_clock::time_point start) const = 0;

  // Tier 2 only from here on; the defaults are a Tier-1 category's.

  // The scanner over exactly the job's files.
  virtual manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) const;

  // The report computed from the whole project's cached contributions (ascending by stored path).
  // With `cap_items`, lists are cut to 100 and "drill_down_capped" may be set.
  virtual nlohmann::json aggregate(const manager::Tier2Job& job,
                                   const std::vector<manager::FileContribution>& contributions,
                                   bool cap_items) const;

  // Makes the inputs a scan or a report of `job` needs beyond its files.
  virtual void prepare_inputs(manager::Tier2Job&, JobInputs) const {}

  // A stored report made under settings that no longer hold: it answers nothing now.
  virtual bool made_under_other_settings(const nlohmann::json&,
                                         const std::shared_ptr<const config::Config>&) const {
    return false;
  }

  // False for a stored report that has no rows behind it, which re-scoping must pass unchanged.
  virtual bool has_rows_behind(const nlohmann::json&) const { return true; }

  // Whether a file's findings depend on the whole project, so that a contribution set with no
  // stored report gets every candidate scanned again before its report is computed.
  virtual bool judges_by_whole_project() const { return true; }
};

// The category of `code`, or null for a code that never runs.
const Category* find_category(manager::InspectCategory code);

}  // namespace qor::inspect
