#include "inspect/run/incremental.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/keys.h"
#include "inspect/category_table.h"
#include "inspect/run/aggregate.h"
#include "inspect/cache/cache.h"
#include "inspect/run/candidates.h"
#include "inspect/cache/stamp_digest.h"
#include "inspect/cache/stored_values.h"
#include "parser/freshness.h"
#include "support/worker_pool.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Why a run failed; a damaged cache file is told apart, as a new file mends it.
struct RunFailure {
  std::string text;
  std::optional<InspectCacheError> damage;
};
using RunResult = tl::expected<CategoryRunOutput, RunFailure>;
// Relative file key to absolute path, in byte order of the key.
using PathMap = std::map<std::string, fs::path>;

RunResult succeed(std::vector<fs::path> files, std::vector<FileContribution> contributions, json report) {
  return CategoryRunOutput{std::move(files), std::move(contributions), std::move(report)};
}

tl::unexpected<RunFailure> fail_with(std::string text) { return tl::unexpected(RunFailure{std::move(text), std::nullopt}); }

tl::unexpected<RunFailure> fail_with(const InspectCacheError& error) {
  return tl::unexpected(RunFailure{error.message(), error.is_damage() ? std::optional(error) : std::nullopt});
}

// The stored report, when the stored stamps still describe every candidate file exactly: the same
// set of keys with the same times, sizes and content hashes, and no file without a hash on either
// side. Any error only means "no answer here".
std::optional<json> quick_check(Tier2Cache& cache, const Tier2Job& job, worker_pool::WorkerPool& pool) {
  auto report = cache.cached_aggregate(job.key, job.project_root);
  if (!report || !*report) return std::nullopt;
  auto stored = cache.stored_stamp_digest(job.category);
  if (!stored || stored->any_zero_hash || stored->rows != job.files.size()) return std::nullopt;

  struct Record {
    std::string key;
    parser::FileStamp stamp;
  };
  std::vector<std::optional<Record>> records = pool.parallel_map(job.files.size(), [&](std::size_t i) {
    std::optional<Record> out;
    auto stamp = callgraph_store::file_stamp(job.files[i]);
    if (stamp) out = Record{relative_file_key(job.project_root, job.files[i]), *stamp};
    return out;
  });
  // A file whose stamp cannot be taken ("failed to fingerprint {}: {}") ends the check unanswered.
  if (std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.has_value(); })) return std::nullopt;
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a->key < b->key; });
  StampDigest current;
  for (const auto& r : records) {
    current.add(r->key, encode_mtime_ns(r->stamp.mtime), encode_size(r->stamp.size),
                callgraph_store::to_hex(r->stamp.content_hash));
  }
  if (current.any_zero_hash() || current.records() != stored->rows || current.finish() != stored->digest) {
    return std::nullopt;
  }
  if (!cache.record_full_run(job.category)) return std::nullopt;
  return std::move(**report);
}

// A stored report made under settings that no longer hold answers nothing now (a dead_code report
// made without call graph under another limit: the new limit may admit the project).
bool settings_moved(Tier2Cache& cache, const Category& category, const Tier2Job& job) {
  auto report = cache.cached_aggregate(job.key, job.project_root);
  return report && *report && category.made_under_other_settings(**report, job.config);
}

// The stored files sorted into the changes they need, and the files to scan.
struct Classified {
  ContributionChanges changes;
  PathMap rescan;
};

Classified classify(const Tier2Job& job, const std::vector<StoredStamp>& stored, const PathMap& candidates,
                    worker_pool::WorkerPool& pool) {
  Classified out;
  // Content verification hashes every stored file that is still a candidate: spread over the pool.
  std::vector<std::optional<parser::FileFreshness>> freshness = pool.parallel_map(stored.size(), [&](std::size_t i) {
    std::optional<parser::FileFreshness> f;
    if (candidates.contains(stored[i].file_path)) {
      f = parser::check_file_freshness(job.project_root / stored[i].file_path, stored[i].stamp, true);
    }
    return f;
  });
  std::set<std::string_view> stored_keys;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const StoredStamp& s = stored[i];
    stored_keys.insert(s.file_path);
    if (!freshness[i]) {
      out.changes.removed.push_back(s.file_path);
      continue;
    }
    switch (freshness[i]->kind) {
      case parser::FileFreshness::Kind::Unchanged:
        break;
      case parser::FileFreshness::Kind::Touched:
        out.changes.touched.push_back(
            StoredStamp{s.file_path, parser::FileStamp{freshness[i]->mtime, freshness[i]->size, s.stamp.content_hash}});
        break;
      case parser::FileFreshness::Kind::Changed:
        out.changes.removed.push_back(s.file_path);
        out.rescan.emplace(s.file_path, candidates.at(s.file_path));
        break;
      case parser::FileFreshness::Kind::Missing:
        out.changes.removed.push_back(s.file_path);
        break;
    }
  }
  for (const auto& [key, path] : candidates) {
    if (!stored_keys.contains(key)) out.rescan.emplace(key, path);
  }
  return out;
}

std::vector<fs::path> paths_of(const PathMap& map) {
  std::vector<fs::path> out;
  out.reserve(map.size());
  for (const auto& [key, path] : map) out.push_back(path);
  return out;
}

bool has_no_changes(const ContributionChanges& c) { return c.upserts.empty() && c.removed.empty() && c.touched.empty(); }

class IncrementalRun {
 public:
  IncrementalRun(InspectManager& manager, const Tier2Job& job, worker_pool::WorkerPool& pool,
                 const Tier2Scanner& scanner)
      : manager_(manager),
        job_(job),
        category_(*find_category(job.category)),
        pool_(pool),
        scanner_(scanner),
        report_job_(job) {}

  RunResult run() {
    auto opened = open_cache(manager_, job_.inspect_dir, job_.project_root);
    if (!opened) return fail_with(std::move(opened.error()));
    Tier2Cache& cache = **opened;
    const bool reanalyse = settings_moved(cache, category_, job_);
    if (!reanalyse)
      if (auto report = quick_check(cache, job_, pool_)) return succeed({}, {}, std::move(*report));

    auto stored = cache.stored_stamps(job_.category);
    if (!stored) return fail_with(stored.error());
    PathMap candidates;
    for (const fs::path& file : job_.files) candidates.insert_or_assign(relative_file_key(job_.project_root, file), file);
    Classified classified = classify(job_, *stored, candidates, pool_);
    ContributionChanges& changes = classified.changes;
    if (reanalyse) {
      changes = ContributionChanges{};
      for (const StoredStamp& s : *stored) changes.removed.push_back(s.file_path);
      classified.rescan = candidates;
    }

    if (!classified.rescan.empty()) {
      run_files_ = paths_of(classified.rescan);
      auto scanned = scan(run_files_);
      if (!scanned) return fail_with(fmt::format("{} incremental scan failed: {}", job_.category, scanned.error()));
      changes.upserts = std::move(*scanned);
    }

    std::string hash;
    if (has_no_changes(changes)) {
      auto cached = cache.cached_aggregate(job_.key, job_.project_root);
      if (!cached) return fail_with(cached.error());
      if (*cached) {
        if (auto recorded = cache.record_full_run(job_.category); !recorded) return fail_with(recorded.error());
        return succeed(std::move(run_files_), {}, std::move(**cached));
      }
      auto current = cache.contribution_set_hash(job_.category, job_.project_root);
      if (!current) return fail_with(current.error());
      hash = std::move(*current);
    } else {
      auto applied = cache.apply_contribution_changes(job_.category, changes, job_.project_root);
      if (!applied) return fail_with(applied.error());
      hash = std::move(*applied);
    }

    // The hash covers the files, not what was made of them: the report stored for it is the one
    // without call graph, and every candidate has just been scanned.
    if (reanalyse) return compute_report(cache, hash);
    if (auto found = stored_report(cache, hash)) return std::move(*found);
    if (category_.judges_by_whole_project() && !candidates.empty()) {
      if (auto rescanned = full_rescan(cache, candidates, hash)) return std::move(*rescanned);
    }
    return compute_report(cache, hash);
  }

 private:
  // Scans `files` in a sub-job of its own id; its contributions, or the scanner's error text.
  tl::expected<std::vector<FileContribution>, std::string> scan(std::vector<fs::path> files) {
    Tier2Job sub = job_;
    sub.files = std::move(files);
    sub.job_id = manager_.next_job_id();
    const auto given = sub.callgraph_snapshot;
    category_.prepare_inputs(sub, JobInputs::KeepOrBuild);
    if (sub.callgraph_snapshot != given) report_job_.callgraph_snapshot = sub.callgraph_snapshot;
    CategoryOutcome outcome = scanner_(sub, pool_);
    if (!outcome.result) return tl::unexpected(std::move(outcome.result.error()));
    return std::move(outcome.result->contributions);
  }

  // The report stored for `hash`, with the contributions it covers; none when there is none.
  std::optional<RunResult> stored_report(Tier2Cache& cache, const std::string& hash) {
    auto found = cache.aggregate_for_hash(job_.category, hash);
    if (!found) return fail_with(found.error());
    if (!*found) return std::nullopt;
    if (auto recorded = cache.record_full_run(job_.category); !recorded) return fail_with(recorded.error());
    auto loaded = cache.load_contributions(job_);
    if (!loaded) return fail_with(loaded.error());
    return succeed(std::move(run_files_), std::move(*loaded), std::move(**found));
  }

  // Every candidate scanned again, so that each file is judged against the whole project as it is
  // now; `hash` becomes the hash after the new rows. None when no report is stored for it.
  std::optional<RunResult> full_rescan(Tier2Cache& cache, const PathMap& candidates, std::string& hash) {
    Tier2Job full = job_;
    full.files = paths_of(candidates);
    full.job_id = manager_.next_job_id();
    category_.prepare_inputs(full, JobInputs::Rebuild);
    CategoryOutcome outcome = scanner_(full, pool_);
    if (!outcome.result) return fail_with(full_rescan_error(job_, std::move(outcome.result.error())));
    ContributionChanges changes;
    changes.upserts = std::move(outcome.result->contributions);
    auto applied = cache.apply_contribution_changes(job_.category, changes, job_.project_root);
    if (!applied) return fail_with(applied.error());
    hash = std::move(*applied);
    report_job_.callgraph_snapshot = full.callgraph_snapshot;
    run_files_ = std::move(full.files);
    return stored_report(cache, hash);
  }

  RunResult compute_report(Tier2Cache& cache, const std::string& hash) {
    category_.prepare_inputs(report_job_, JobInputs::KeepOrBuild);
    auto loaded = cache.load_contributions(report_job_);
    if (!loaded) return fail_with(loaded.error());
    json report = aggregate_category(report_job_, *loaded, /*cap_items=*/true);
    if (auto stored = cache.store_aggregate(job_.key, hash, report); !stored) return fail_with(stored.error());
    return succeed(std::move(run_files_), std::move(*loaded), std::move(report));
  }

  InspectManager& manager_;
  const Tier2Job& job_;
  const Category& category_;
  worker_pool::WorkerPool& pool_;
  const Tier2Scanner& scanner_;
  Tier2Job report_job_;  // taken before any scan; gets the scans' call-graph snapshot
  std::vector<fs::path> run_files_;
};

}  // namespace

CategoryOutcome run_tier2_scanner(const Tier2Job& job, worker_pool::WorkerPool& pool) {
  if (const Category* category = find_category(job.category); category && is_tier2(job.category))
    return category->scan(job, pool);
  return failed_category_outcome(job, not_active_tier2_scanner_error(job.category), std::chrono::nanoseconds(0));
}

CategoryOutcome run_category_incrementally(InspectManager& manager, Tier2Job job, worker_pool::WorkerPool& pool,
                                           const Tier2Scanner& scanner) {
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](RunResult result) {
    const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    CategoryOutcome outcome = result ? completed_category_outcome(job, std::move(*result), nanos)
                                     : failed_category_outcome(job, std::move(result.error().text), nanos);
    settle_bench_category_end(outcome);
    return outcome;
  };
  if (is_disabled(job.category)) return finish(fail_with(disabled_error(job.category)));
  if (is_tier1(job.category)) return finish(fail_with(not_tier2_error(job.category)));
  job.files = candidate_files(job.project_root, InspectScope::whole_project(job.project_root));
  settle_bench_category_start(job);
  RunResult result = IncrementalRun(manager, job, pool, scanner).run();
  if (!result && result.error().damage) {
    set_damaged_cache_aside(manager, job.inspect_dir, job.project_root, *result.error().damage);
    result = IncrementalRun(manager, job, pool, scanner).run();
  }
  return finish(std::move(result));
}

}  // namespace qor::inspect::manager
