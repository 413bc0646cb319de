// How a search index comes to be: read the cached index, bring it up to date on the spot when its
// commit is current, otherwise hand the work to a detached build thread that delivers the ready
// index through the slot's channel; after an ignore-rule change, a fresh build the same way. A
// build that ends ready starts the symbol-cache pre-warm (symbol_cache_disk/prewarm.h) over its
// files.
//
// Threads: the build thread and the pre-warm own only what they were given and the shared symbol
// cache; they report through the channel and log lines. Everything else runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search_index/index.h"
#include "search_index/state.h"
#include "support/log_ctx.h"
#include "symbol_cache_disk/prewarm.h"

namespace qor::search_index {

struct SearchIndexStart {
  std::filesystem::path root;
  std::filesystem::path cache_dir;
  std::uint64_t max_file_size = 0;
  bool read_only = false;  // a linked worktree's bridge writes no shared cache
  symbol_cache_disk::PrewarmInputs prewarm;
};

// Reads the cache and either installs it brought up to date, or installs it as it is, not ready,
// and starts the build thread. Returns whether a cached index was read.
bool start_search_index(SearchIndexState& slot, const SearchIndexStart& start);

// After an ignore-rule change: the installed index stops answering and a fresh build replaces it.
void start_ignore_rule_rebuild(SearchIndexState& slot, const SearchIndexStart& start);

// The live files of an index, for the symbol-cache pre-warm.
symbol_cache_disk::PrewarmList prewarm_file_list(const std::vector<IndexedFile>& files);

}  // namespace qor::search_index
