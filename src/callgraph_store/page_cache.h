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

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> previous_;  // the raw "cache_size" value to put back
};

}  // namespace qor::callgraph_store
