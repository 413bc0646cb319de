#include "callgraph_store/page_cache.h"

#include <fmt/format.h>

#include <string_view>

namespace qor::callgraph_store {
namespace {

std::optional<std::int64_t> read_pragma(db::Connection& conn, std::string_view pragma) {
  auto st = conn.prepare(pragma);
  if (!st || !st->step().value_or(false)) return std::nullopt;
  auto value = st->int64(0);
  return value ? *value : std::nullopt;
}

tl::expected<void, CallgraphStoreError> set_kib(db::Connection& conn, std::int64_t kib) {
  // SQLite takes a negative cache_size as KiB and a positive one as pages, hence the sign: 65536
  // becomes -65536.
  if (auto done = conn.exec_batch(fmt::format("PRAGMA cache_size={}", -kib)); !done) {
    return tl::unexpected(done.error());
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> page_cache_kib(db::Connection& conn) {
  // Negative: a size in KiB; positive: a number of pages.
  const auto size = read_pragma(conn, "PRAGMA cache_size");
  if (!size) return std::nullopt;
  if (*size <= 0) return -*size;
  const auto page = read_pragma(conn, "PRAGMA page_size");
  if (!page) return std::nullopt;
  // For example, 2000 pages of 4096 bytes are 8000 KiB.
  return *size * *page / 1024;
}

tl::expected<void, CallgraphStoreError> raise_page_cache(db::Connection& conn, std::int64_t kib) {
  const auto now = page_cache_kib(conn);
  if (now && *now >= kib) return {};
  return set_kib(conn, kib);
}

PageCacheRun::PageCacheRun(db::Connection& conn, std::int64_t kib) : conn_(conn) {
  const auto raw = read_pragma(conn, "PRAGMA cache_size");
  // Without a known old value nothing could be put back, so the cache is left alone.
  if (!raw) return;
  if (const auto now = page_cache_kib(conn); now && *now >= kib) return;
  if (set_kib(conn, kib)) previous_ = raw;
}

PageCacheRun::~PageCacheRun() {
  if (previous_) (void)conn_.exec_batch(fmt::format("PRAGMA cache_size={}", *previous_));
  // 1 page: below any cache, so the cache's size decides.
  if (spill_pinned_) (void)conn_.exec_batch("PRAGMA cache_spill=1");
}

tl::expected<void, CallgraphStoreError> PageCacheRun::resize(std::int64_t kib) {
  // Only the first change records the old setting; a later resize would otherwise save the run's
  // own size as the one to restore.
  if (!previous_) {
    const auto raw = read_pragma(conn_, "PRAGMA cache_size");
    if (!raw) return {};
    previous_ = raw;
  }
  return set_kib(conn_, kib);
}

tl::expected<void, CallgraphStoreError> PageCacheRun::resize_for_sorting(std::int64_t kib) {
  if (const auto now = page_cache_kib(conn_); now && *now > kib) {
    // The spill limit takes the present size, so it must be set before the cache shrinks. Going
    // from 65536 to 4096 KiB pins spilling at 65536.
    if (auto pinned = conn_.exec_batch(fmt::format("PRAGMA cache_spill={}", -*now)); !pinned) {
      return tl::unexpected(pinned.error());
    }
    spill_pinned_ = true;
  }
  return resize(kib);
}

// A failure is ignored: the helper threads affect only the speed of a sort, not its result.
SortThreads::SortThreads(db::Connection& conn) : conn_(conn) { (void)conn_.exec_batch("PRAGMA threads=4"); }

SortThreads::~SortThreads() { (void)conn_.exec_batch("PRAGMA threads=0"); }

}  // namespace qor::callgraph_store
