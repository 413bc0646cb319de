/*
 * Records per-file analysis state through one prepared upsert, which both the single-row function
 * and the bulk marking share. Marking holds the store's lock and one transaction from the first
 * row to the commit, and hashes each file as it goes.
 */
#include "callgraph_store/stale.h"

#include <algorithm>

#include "callgraph_store/keys.h"
#include "support/wall_clock.h"

namespace qor::callgraph_store {
namespace {

// The content hash is part of the primary key, so a row is replaced only for the same content:
// "stale" overwrites "fresh" under one hash, while a new hash adds a row beside the old one.
constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO backend_file_state(backend, workspace_root, file_path, content_hash, status, updated_at) "
    "VALUES('treesitter', ?1, ?2, ?3, ?4, ?5)";

}  // namespace

tl::expected<BackendStateWriter, CallgraphStoreError> BackendStateWriter::prepare(db::Connection& conn) {
  auto st = conn.prepare(kUpsertSql);
  if (!st) return tl::unexpected(st.error());
  return BackendStateWriter(std::move(*st));
}

tl::expected<void, CallgraphStoreError> BackendStateWriter::write(std::string_view root, std::string_view key,
                                                                  const std::optional<parser::ContentHash>& hash,
                                                                  std::string_view status) {
  // A named local, because the parameter list below holds only a view of it and the text must live
  // until the statement has run.
  const std::string hash_hex = hash ? to_hex(*hash) : std::string(kZeroHashHex);
  // Integer division drops the fraction: 1,999,999,999 ns is stored as 1.
  const auto now = static_cast<std::int64_t>(wall_clock::unix_nanos() / 1'000'000'000);
  const db::Param params[] = {root, key, std::string_view(hash_hex), status, now};
  if (auto done = st_.run(params); !done) return tl::unexpected(done.error());
  return {};
}

tl::expected<void, CallgraphStoreError> upsert_backend_file_state(db::Connection& conn, std::string_view root,
                                                                  std::string_view key,
                                                                  const std::optional<parser::ContentHash>& hash,
                                                                  std::string_view status) {
  auto writer = BackendStateWriter::prepare(conn);
  if (!writer) return tl::unexpected(writer.error());
  return writer->write(root, key, hash, status);
}

tl::expected<std::vector<std::string>, CallgraphStoreError> mark_files_stale(
    CallgraphStore& store, std::span<const std::filesystem::path> paths) {
  // Declared before the transaction, so it is destroyed after it: a rollback on early return still
  // happens under the lock.
  auto guard = store.lock();
  auto tx = db::Transaction::begin(guard.conn());
  if (!tx) return tl::unexpected(tx.error());
  // Every early return drops `tx`, which rolls back whatever was marked so far.
  auto writer = BackendStateWriter::prepare(guard.conn());
  if (!writer) return tl::unexpected(writer.error());
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) {
    const auto absolute = absolute_path(store.root_path(), path);
    std::string key = relative_path(store.root_path(), absolute);
    std::optional<parser::ContentHash> hash;
    if (auto stamp = file_stamp(absolute)) hash = stamp->content_hash;
    if (auto done = writer->write(store.root(), key, hash, "stale"); !done) return tl::unexpected(done.error());
    keys.push_back(std::move(key));
  }
  if (auto done = tx->commit(); !done) return tl::unexpected(done.error());
  // std::unique removes only adjacent repeats, hence the sort first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace qor::callgraph_store
