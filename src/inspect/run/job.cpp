/*
 * Builds the job record for one run from a project's context and a key; the configuration is
 * shared, not copied.
 */
#include "inspect/run/job.h"

#include <utility>

namespace qor::inspect::manager {

Tier2Job make_job(const InspectContext& context, AggregateKey key, std::uint64_t job_id) {
  Tier2Job job;
  job.project_root = context.project_root;
  job.inspect_dir = context.inspect_dir;
  // Taken from the key, so the two categories agree.
  job.category = key.category;
  job.key = std::move(key);
  job.config = context.config;
  job.job_id = job_id;
  return job;
}

}  // namespace qor::inspect::manager
