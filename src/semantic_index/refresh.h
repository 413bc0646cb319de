// Keeping a semantic index current as files change: only files whose content may have changed are
// read again, and only chunks whose embed text is new are embedded; every other chunk takes its
// old vector. Two operations share one embedding step:
//  - refresh_incremental compares the project's file list with the stored stamps (after a load,
//    and for a refresh of the whole corpus);
//  - refresh_invalidated re-indexes files reported as changed, under the indexed-file cap, and
//    returns the delta another copy of the index applies to follow.
// Neither writes semantic.bin.
//
// Threading: runs on the thread that owns the index; chunking uses the data-parallel pool, the
// embedding batches run one after another on the calling thread.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "semantic_index/index.h"

namespace qor::semantic_index {

// What the refresh needs of an embedding backend: one checked vector per text, in order, or the
// backend's error text (one containing "[transient] " marks a failure that may pass).
using EmbedBatch =
    std::function<tl::expected<std::vector<std::vector<float>>, std::string>(const std::vector<std::string>& texts)>;

// Told (chunks with a vector so far, chunks of the refresh) as the embedding step proceeds.
using RefreshProgress = std::function<void(std::size_t done, std::size_t total)>;

struct RefreshSummary {
  std::size_t changed = 0;
  std::size_t added = 0;  // files new to the index
  std::size_t deleted = 0;
  std::size_t total_processed = 0;

  friend bool operator==(const RefreshSummary&, const RefreshSummary&) = default;
};

// Applied to a copy that equalled the index before the refresh (remove_files(removed_files),
// append entries, record stamps), it yields the same entries and stamps.
struct RefreshDelta {
  std::vector<SemanticEntry> entries;
  std::vector<std::pair<std::filesystem::path, parser::FileStamp>> stamps;
  std::vector<std::filesystem::path> removed_files;
  RefreshSummary summary;
};

// `files`: the project's current semantic source files, without duplicates. Files that left the
// list are dropped; stale and new ones are read and embedded.
tl::expected<RefreshSummary, std::string> refresh_incremental(SemanticIndex& index, const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>& files,
                                                              const EmbedBatch& embed, std::size_t max_batch_size,
                                                              const RefreshProgress& progress = {});

// Re-indexes `files` (plus the deferred ones) without consulting stamps. Files new to the index
// beyond `max_files` indexed files are deferred to a later refresh.
tl::expected<RefreshDelta, std::string> refresh_invalidated(SemanticIndex& index, const std::filesystem::path& root,
                                                            const std::vector<std::filesystem::path>& files,
                                                            const EmbedBatch& embed, std::size_t max_batch_size,
                                                            std::size_t max_files);

// Applies a delta of refresh_invalidated to another copy of the index.
void apply_delta(SemanticIndex& index, const RefreshDelta& delta);

}  // namespace qor::semantic_index
