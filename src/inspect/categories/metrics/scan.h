// The metrics scanner's per-file step: each file's language and line count, for the metrics section
// of an inspection. Line counts are kept in a process-wide cache of 4096 files (RecencyCache) and
// reused while a file's size and modification time are unchanged, so a repeated run costs two
// status reads per file. No file is ever parsed here, so no symbols are counted.
//
// Threading: collect_file_metrics may run on several threads at once (it is usually called from an
// inspection job, whose pool it spreads its files over). The cache's mutex is held for a look-up
// or one update, never while a file is read or hashed; two threads counting the same path race
// harmlessly, the later store winning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "parser/languages.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::scanners::metrics {

struct FileMetrics {
  std::filesystem::path path;  // as given
  std::string_view language;   // language_name of the path; static text
  // Line feeds plus one (an empty file has one line, a final line feed starts another); 0 when the
  // file cannot be read.
  std::uint64_t loc = 0;

  friend bool operator==(const FileMetrics&, const FileMetrics&) = default;
};

// The lower-case name of the language ("typescript", "tsx", "csharp", ...); "unknown" for none.
std::string_view language_name(std::optional<parser::LangId> lang);

// One record per path, in input order, the files spread over `pool`. Never fails: what cannot be
// read counts 0 lines.
std::vector<FileMetrics> collect_file_metrics(worker_pool::WorkerPool& pool,
                                              const std::vector<std::filesystem::path>& paths);

// For tests: how many files the step has opened to count their lines since the process started,
// and whether the line-count cache holds a path.
std::size_t files_read();
bool cache_contains(const std::filesystem::path& path);

}  // namespace qor::inspect::scanners::metrics
