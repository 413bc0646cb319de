// The duplicates category: a job's files are turned into per-file records in parallel on the
// inspection worker pool, and the records of a whole project into one report of the fragments
// that occur in more than one place.
//
// One odd file must not take the whole report away, nor, through the cache, every later run: a
// file that is gone by the time its turn comes yields no row; one that cannot be read, or is not
// UTF-8, yields a row without fragments. Only a grammar the runtime refuses or a parse without a
// tree fails the run; the first such failure stops the other tasks from taking further files.
//
// Threading: scan runs on one thread of the pool it is handed (an inspection worker) and spreads
// its files over that pool; each file's step owns its parser, tree, text and fragments. aggregate
// is a pure function; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/run/job.h"
#include "inspect/run/outcome.h"
#include "inspect/categories/duplicates/records.h"
#include "parser/file_stamp.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::scanners::duplicates {

// One file's result, in memory only.
struct FileFragmentRow {
  std::filesystem::path path;  // as the job lists it
  std::string display_path;    // below the root, '/'-separated; the whole path outside it
  std::vector<DuplicateFragment> fragments;  // sorted; empty for a language not parsed
  parser::FileStamp stamp;
  // The language's name when the scanner does not parse it ("ruby"), "unknown" for no language.
  std::optional<std::string> skipped_language;
};

// The path below `root` (component by component, nothing made canonical), else the whole path;
// invalid UTF-8 replaced by U+FFFD, every '\' made '/'.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root);

// None when the file is gone (its status cannot be read). An error only for a grammar or parse
// failure.
tl::expected<std::optional<FileFragmentRow>, std::string> scan_file(const std::filesystem::path& path,
                                                                   const std::filesystem::path& root);

// Every file of the job; the outcome holds the rows in the job's order and the capped report, or
// the first failure's text and no rows.
manager::CategoryOutcome scan(worker_pool::WorkerPool& pool, const manager::Tier2Job& job);

// The same with another per-file step: tests drive the stop flag and the error slot through it.
using FileStep = std::function<tl::expected<std::optional<FileFragmentRow>, std::string>(
    const std::filesystem::path& path, const std::filesystem::path& root)>;
manager::CategoryOutcome scan_with(worker_pool::WorkerPool& pool, const manager::Tier2Job& job, const FileStep& step);

// The category report of `rows` (those whose record does not read are passed over):
// "count", "drill_down_capped", "groups_count", "items", "languages_skipped" (as given),
// "scanned_files", "top", "total_groups". With `cap`, at most 100 items.
nlohmann::json aggregate(const std::vector<manager::FileContribution>& rows,
                         const std::vector<std::string>& languages_skipped, bool cap);

}  // namespace qor::inspect::scanners::duplicates
