// The incremental run of one Tier-2 category (dead_code, unused_exports, duplicates) of one project:
// brings the category's cached contributions up to date with the files on disk and answers with a
// report that fits them.
//
// Roads, cheapest first:
//   quick check   the stored stamps, digested, equal the stamps of the candidate files as they are
//                 now, and a report is stored for the current contributions: answered without
//                 parsing anything (the stored full-run time still moves).
//   incremental   only new files and files whose content changed are scanned; touched files get
//                 their stamps rewritten, vanished ones lose their rows; the report is computed
//                 again only when none is stored for the new contribution set.
//   full rescan   dead_code and unused_exports judge a file by the whole project, so when no report
//                 fits the new contribution set (whose hash covers the manifests too) every
//                 candidate is scanned again before the report is computed.
// A file above the hash limit has no content hash: the quick check never holds while one is a
// candidate, and it is rescanned on every run.
//
// The run writes the cache itself, in the cache's transactions; a failure after a write keeps what
// was written, and the next run starts from there. Its outcome only tells waiting callers and the
// settle-bench end line; it is never persisted.
//
// Threading: one call on one inspection worker; the in-flight map admits one run per category at a
// time. Scanners spread their per-file work over `pool`, and so do the stamps of the quick check.
// No cache lock is held while files are stamped or scanned.
#pragma once

#include <functional>

#include "inspect/run/job.h"
#include "inspect/run/manager.h"
#include "inspect/run/outcome.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::manager {

// The category's scanner over exactly the job's files; for a category without one, a failed
// outcome ("inspect category '{}' is not an active Tier 2 scanner") with no elapsed time.
CategoryOutcome run_tier2_scanner(const Tier2Job& job, worker_pool::WorkerPool& pool);

// What scans a sub-job's files; run_tier2_scanner unless a test puts in a scanner of its own.
using Tier2Scanner = std::function<CategoryOutcome(const Tier2Job& job, worker_pool::WorkerPool& pool)>;

// Brings `job.category` of `job.project_root` up to date (the job's files are replaced by every
// candidate of the project) and returns the outcome: on success the files it scanned, the
// contributions it loaded for the report and the report. Every failure is a failed outcome; the
// settle-bench start and end lines are written when enabled.
CategoryOutcome run_category_incrementally(InspectManager& manager, Tier2Job job, worker_pool::WorkerPool& pool,
                                           const Tier2Scanner& scanner = run_tier2_scanner);

}  // namespace qor::inspect::manager
