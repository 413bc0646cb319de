// The symbol-cache pre-warm: after a search index is ready, a thread of its own loads the
// project's symbol cache from disk, parses every indexed file the cache does not hold yet, and
// writes the cache back to disk, so that the first symbol lookups of a session find it warm.
//
// Threading: the pre-warm owns only what it was given and the shared symbol cache (under the
// cache's own lock); it reports through log lines alone. A pre-warm whose cache generation was
// superseded by a configure stops without touching the cache.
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
#include "support/log_ctx.h"

namespace qor::symbol_cache_disk {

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

using PrewarmList = std::vector<std::pair<std::filesystem::path, parser::Mtime>>;

// Starts the pre-warm of `work` on a detached thread; nothing without a symbol cache.
void spawn_symbol_prewarm(const std::filesystem::path& root, PrewarmList work, log_ctx::Tag session,
                          bool read_only, PrewarmInputs inputs, PrewarmTicket ticket);

}  // namespace qor::symbol_cache_disk
