/*
 * Builds the value that a category run ends with and writes the timing lines about such runs.
 * Success and failure go through one helper, so both carry the same identity fields of the job.
 * The writers test the bench switch before formatting, keep no state between calls and only read
 * what they describe.
 */
#include "inspect/run/outcome.h"

#include <cstdlib>
#include <utility>

#include "support/log.h"

namespace qor::inspect::manager {
namespace {

constexpr std::string_view kTarget = "qor::inspect::manager";

// Copies the identity fields, so the outcome does not depend on the job staying alive; only the
// result is moved in. The initialisers are positional and must follow the field order of
// CategoryOutcome.
CategoryOutcome outcome_of(const Tier2Job& job, tl::expected<CategoryRunOutput, std::string> result,
                           std::chrono::nanoseconds elapsed) {
  return CategoryOutcome{job.project_root, job.inspect_dir, job.key, std::move(result), elapsed, job.job_id,
                         job.category};
}

// Drops the fraction: 1,999,999 ns gives 1. Without the sign test a negative time would turn into
// a huge unsigned number.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
}

std::uint64_t report_count(const nlohmann::json& report) {
  if (!report.is_object()) return 0;
  auto it = report.find("count");
  if (it == report.end()) return 0;
  // The JSON library stores signed and unsigned integers as different kinds, so both are accepted:
  // 7 counts in either form, while -3, 2.5 and "7" give 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// log::info adds the thread's session prefix, empty on the worker threads.
template <class... A>
void bench_line(fmt::format_string<A...> f, A&&... args) {
  // Tested before formatting, so a disabled line builds no text; the caller has evaluated the
  // arguments by then all the same.
  if (!settle_bench_enabled()) return;
  log::info(kTarget, f, std::forward<A>(args)...);
}

}  // namespace

CategoryOutcome completed_category_outcome(const Tier2Job& job, CategoryRunOutput output,
                                           std::chrono::nanoseconds elapsed) {
  return outcome_of(job, std::move(output), elapsed);
}

CategoryOutcome failed_category_outcome(const Tier2Job& job, std::string error, std::chrono::nanoseconds elapsed) {
  return outcome_of(job, tl::unexpected(std::move(error)), elapsed);
}

std::string full_rescan_error(const Tier2Job& job, std::string error) {
  return fmt::format("{} full rescan after entry-point cache miss failed: {}", job.category, error);
}

bool settle_bench_enabled() {
  return std::getenv("QOR_SETTLE_BENCH_LOG") != nullptr && log::enabled(log::Level::Info, kTarget);
}

void settle_bench_category_start(const Tier2Job& job) {
  bench_line("settle bench: tier2_category_start category={} job_id={} files={}", job.category, job.job_id,
             job.files.size());
}

void settle_bench_snapshot_start(std::size_t files) {
  bench_line("settle bench: tier2_callgraph_snapshot_start files={}", files);
}

void settle_bench_snapshot_end(const SnapshotCounts& c, std::chrono::nanoseconds elapsed) {
  bench_line(
      "settle bench: tier2_callgraph_snapshot_end files={} built_files={} exported_symbols={} outbound_calls={} "
      "entry_points={} ms={}",
      c.files, c.built_files, c.exported_symbols, c.outbound_calls, c.entry_points, whole_millis(elapsed));
}

void settle_bench_category_end(const CategoryOutcome& outcome) {
  // Asked once up front, so neither the count lookup nor the copy of the error is made when no
  // line will be written.
  if (!settle_bench_enabled()) return;
  const std::uint64_t total_ms = whole_millis(outcome.elapsed);
  if (outcome.result) {
    const CategoryRunOutput& out = *outcome.result;
    log::info(kTarget,
              "settle bench: tier2_category_end category={} job_id={} status=success total_ms={} scanned_files={} "
              "contributions={} count={}",
              outcome.category, outcome.job_id, total_ms, out.files.size(), out.contributions.size(),
              report_count(out.report));
    return;
  }
  // Works on a copy because the outcome must keep its line feeds. Each one becomes a single space,
  // so "a\nb" is logged as "a b".
  std::string error = outcome.result.error();
  for (char& c : error) {
    if (c == '\n') c = ' ';
  }
  log::info(kTarget, "settle bench: tier2_category_end category={} job_id={} status=failed total_ms={} error={}",
            outcome.category, outcome.job_id, total_ms, error);
}

}  // namespace qor::inspect::manager
