// The incremental refresh: an open, ready store brought in step with files that may have changed
// on disk, in one transaction under the store's mutex, without a rebuild. Cheapest test first:
// size and time, then the content hash, then the file's surface fingerprint; only a changed
// surface (or a file that appeared or went) re-resolves references of other files, and only those
// that may point at it. After a refresh every table holds what a cold build of the same tree
// would hold, apart from times and the heuristic edges of files not extracted again. A file
// extracted again reads back, in rowid order (the order queries break ties in), with its nodes and
// references in the order a cold build writes them; rows of its that come out the same keep their
// place, so the rowid order across files is the refresh's own.
//
// A file that cannot be extracted is handled as the cold build handles it: its rows go and it is
// marked stale under its current hash; the rest of the batch commits. A path that leads out of
// the project root counts as not on disk. Any database failure rolls everything back.
//
// Runs on its caller's thread; parses the changed files (resolving the references of those whose
// language resolves them within the file) and the dependent files on the build pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

struct RefreshReport {
  std::vector<std::string> listed_keys;            // every listed path's key, in the order given
  std::vector<std::string> surface_changed_files;  // new, surface changed, removed; ascending
  std::vector<std::string> removed_files;          // had rows, gone from disk; ascending
  std::size_t dependent_ref_count = 0;             // references of other files resolved again
  std::size_t reextracted_count = 0;

  friend bool operator==(const RefreshReport&, const RefreshReport&) = default;
};

// `paths` absolute or relative to the store's root, not empty; repeats allowed.
tl::expected<RefreshReport, CallgraphStoreError> refresh_files(CallgraphStore& store,
                                                               const std::vector<std::filesystem::path>& paths);

// A file the store holds rows for, with the size and modification time it was read at.
struct StoredStamp {
  std::string key;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};

// Every file the store holds, ascending by key: what a store opened from disk compares a fresh
// walk with, so that only files whose size or time changed, new files and vanished ones go to a
// refresh.
tl::expected<std::vector<StoredStamp>, CallgraphStoreError> stored_file_stamps(CallgraphStore& store);

}  // namespace qor::callgraph_store
