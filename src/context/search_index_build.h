// The search index's part of configure and of an ignore-rule change: read the cached index, bring
// it up to date on the spot when its commit is current, otherwise hand the work to a detached
// build thread that delivers the ready index through the slot's channel; and, once an index is
// ready, the symbol-cache pre-warm over its files.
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

#include "parser/file_stamp.h"
#include "parser/symbol_cache.h"
#include "search_index/index.h"
#include "search_index/state.h"
#include "support/log_ctx.h"

namespace qor::context {

class AppContext;

struct PrewarmInputs {
  std::string project_key;
  std::optional<std::filesystem::path> storage_dir;
  std::shared_ptr<parser::SymbolCache> symbol_cache;
  std::uint64_t generation = 0;
  // The context's count of pre-warms in flight (AppContext::symbol_prewarms).
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
};

// One pre-warm counted in flight, from before the index that asks for it is handed over until the
// pre-warm ends, so that whoever sees the index ready also sees its pre-warm running. Move-only.
class PrewarmTicket {
 public:
  explicit PrewarmTicket(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
  }
  PrewarmTicket(PrewarmTicket&&) noexcept = default;
  PrewarmTicket& operator=(PrewarmTicket&&) = delete;
  ~PrewarmTicket() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

struct SearchIndexStart {
  std::filesystem::path root;
  std::filesystem::path cache_dir;
  std::uint64_t max_file_size = 0;
  bool read_only = false;  // a linked worktree's bridge writes no shared cache
  PrewarmInputs prewarm;
};

// The inputs for the configured project (configure has set the root and the symbol-cache
// generation).
SearchIndexStart search_index_start(const context::AppContext& ctx);

// Reads the cache and either installs it brought up to date, or installs it as it is, not ready,
// and starts the build thread. Returns whether a cached index was read.
bool start_search_index(search_index::SearchIndexState& slot, const SearchIndexStart& start);

// After an ignore-rule change: the installed index stops answering and a fresh build replaces it.
void start_ignore_rule_rebuild(search_index::SearchIndexState& slot, const SearchIndexStart& start);

using PrewarmList = std::vector<std::pair<std::filesystem::path, parser::Mtime>>;
PrewarmList prewarm_file_list(const std::vector<search_index::IndexedFile>& files);
void spawn_symbol_prewarm(const std::filesystem::path& root, PrewarmList work, log_ctx::Tag session,
                          bool read_only, PrewarmInputs inputs, PrewarmTicket ticket);

}  // namespace qor::context
