// SQLite's page cache of a store connection, sized for a run of many writes. Rows keyed by digests
// land all over a store's B-trees; with SQLite's default cache of 2 MB nearly every insert or
// delete would read pages back from the file and spill others. A cache grows only as pages are
// touched, so raising it costs a small run nothing.
#pragma once

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// The connection's cache size in KiB; none when it cannot be read.
std::optional<std::int64_t> page_cache_kib(db::Connection& conn);

// Raises the cache to at least `kib` KiB for the rest of the connection's life; a larger setting
// stays.
tl::expected<void, CallgraphStoreError> raise_page_cache(db::Connection& conn, std::int64_t kib);

// For one run: the cache at least `kib` KiB (or exactly what `resize` sets), and the connection's
// own setting back when the run ends.
class PageCacheRun {
 public:
  PageCacheRun(db::Connection& conn, std::int64_t kib);
  ~PageCacheRun();
  PageCacheRun(const PageCacheRun&) = delete;
  PageCacheRun& operator=(const PageCacheRun&) = delete;

  tl::expected<void, CallgraphStoreError> resize(std::int64_t kib);

  // Shrinks the cache to `kib` for the index builds that follow, while dirty pages still spill to
  // the file only past the size the cache has now. SQLite's sorter keeps keys in memory up to the
  // cache's size and sorts all that fits on the building thread alone; runs of a few megabytes are
  // sorted on the SortThreads and merged. Spilling starts at the cache's size again, SQLite's
  // default, which nothing else on a store connection changes, when the run ends.
  tl::expected<void, CallgraphStoreError> resize_for_sorting(std::int64_t kib);

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> previous_;  // the raw "cache_size" value to put back
  bool spill_pinned_ = false;
};

// SQLite's helper threads for the sorts of the index builds in a scope; SQLite's default of none,
// which nothing else on a store connection changes, comes back when the scope ends.
class SortThreads {
 public:
  explicit SortThreads(db::Connection& conn);
  ~SortThreads();
  SortThreads(const SortThreads&) = delete;
  SortThreads& operator=(const SortThreads&) = delete;

 private:
  db::Connection& conn_;
};

}  // namespace qor::callgraph_store
