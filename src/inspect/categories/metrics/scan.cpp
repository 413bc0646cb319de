#include "inspect/categories/metrics/scan.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "inspect/scanners/recency_cache.h"
#include "parser/file_stamp.h"
#include "parser/freshness.h"
#include "support/blake3.h"
#include "support/fs_atomic.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::metrics {
namespace fs = std::filesystem;

namespace {

struct CachedCount {
  std::string_view language;
  std::uint64_t loc = 0;
  parser::FileStamp stamp;
};

struct LineCountCache {
  std::mutex mu;
  RecencyCache<CachedCount> files;
};

LineCountCache& line_count_cache() {
  // Never destroyed: an inspection worker may still be using it while the process exits.
  static LineCountCache& cache = *new LineCountCache;
  return cache;
}

std::atomic<std::size_t> g_files_read{0};

// Bytes read at a time: counting and hashing need no whole-file buffer.
constexpr std::size_t kChunkBytes = 256 * 1024;

struct Counted {
  std::uint64_t loc = 0;
  parser::ContentHash hash{};  // all zero unless the whole file was read and is within the limit
};

// Line feeds plus one, and the BLAKE3 of the content when it is within the hash limit; loc 0 when
// the file cannot be opened or read to its end.
Counted count_lines(const fs::path& path) {
  Counted out;
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return out;
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  thread_local std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  hash::Blake3 hasher;
  std::uint64_t total = 0;
  std::uint64_t feeds = 0;
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer.get(), kChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Counted{};
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    feeds += text::count_line_feeds(chunk);
    if (total + chunk.size() <= parser::kContentHashLimit) hasher.update(chunk);
    total += chunk.size();
  }
  out.loc = feeds + 1;
  if (total <= parser::kContentHashLimit) out.hash = hasher.digest();
  return out;
}

// The line count of a file without a usable cache entry, stored when the file has a status.
CachedCount count_afresh(const fs::path& path) {
  const auto meta = parser::stat_file(path);
  const Counted counted = count_lines(path);
  CachedCount entry{language_name(parser::detect_lang_from_path(path.native())), counted.loc, {}};
  LineCountCache& cache = line_count_cache();
  if (!meta) {
    std::lock_guard lk(cache.mu);
    cache.files.remove(path);
    return entry;
  }
  const bool hashed = counted.loc > 0 && meta->size <= parser::kContentHashLimit;
  entry.stamp = parser::FileStamp{meta->mtime, meta->size, hashed ? counted.hash : parser::ContentHash{}};
  std::lock_guard lk(cache.mu);
  cache.files.insert(path, entry);
  return entry;
}

CachedCount line_count(const fs::path& path) {
  LineCountCache& cache = line_count_cache();
  std::optional<CachedCount> cached;
  {
    std::lock_guard lk(cache.mu);
    cached = cache.files.get(path);
  }
  if (!cached) return count_afresh(path);
  using Kind = parser::FileFreshness::Kind;
  const parser::FileFreshness fresh = parser::check_file_freshness(path, cached->stamp, false);
  switch (fresh.kind) {
    case Kind::Unchanged: {
      std::lock_guard lk(cache.mu);
      cache.files.touch(path);
      return *cached;
    }
    case Kind::Touched: {
      cached->stamp.mtime = fresh.mtime;
      std::lock_guard lk(cache.mu);
      cache.files.insert(path, *cached);
      return *cached;
    }
    case Kind::Missing: {
      std::lock_guard lk(cache.mu);
      cache.files.remove(path);
      break;
    }
    case Kind::Changed:
      break;
  }
  return count_afresh(path);
}

}  // namespace

std::string_view language_name(std::optional<parser::LangId> lang) {
  // Never destroyed: counts hold views of these names, and a worker may still count at exit.
  static const std::array<std::string, parser::kLangCount>& names = *[] {
    auto* out = new std::array<std::string, parser::kLangCount>;
    for (std::size_t i = 0; i < parser::kLangCount; ++i) {
      (*out)[i] = text::ascii_lower(parser::lang_name(static_cast<parser::LangId>(i)));
    }
    return out;
  }();
  if (!lang) return "unknown";
  return names[parser::lang_index(*lang)];
}

std::vector<FileMetrics> collect_file_metrics(worker_pool::WorkerPool& pool, const std::vector<fs::path>& paths) {
  return pool.parallel_map(paths.size(), [&](std::size_t i) {
    const fs::path& path = paths[i];
    const CachedCount lines = line_count(path);
    return FileMetrics{path, lines.language, lines.loc};
  });
}

std::size_t files_read() { return g_files_read.load(std::memory_order_relaxed); }

bool cache_contains(const fs::path& path) {
  LineCountCache& cache = line_count_cache();
  std::lock_guard lk(cache.mu);
  return cache.files.contains(path);
}

}  // namespace qor::inspect::scanners::metrics
