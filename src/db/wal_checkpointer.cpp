/*
 * Runs passive checkpoints on a worker thread that on_commit starts and wakes once the log is long
 * enough. The flags wanted_, running_ and stop_ and the pointer busy_db_ are shared under mu_,
 * while the checkpoint itself runs unlocked, so a committing thread is held up only briefly.
 */
#include "db/wal_checkpointer.h"

#include <optional>
#include <utility>

#include "db/sqlite.h"
#include "support/log.h"

namespace qor::db {

WalCheckpointer::WalCheckpointer(Connection& conn, std::filesystem::path path, int pages)
    : db_(conn.raw()), path_(std::move(path)), pages_(pages) {
  sqlite3_wal_hook(db_, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  // Detached first, so no later commit can start the thread or touch an object that is going away.
  sqlite3_wal_hook(db_, nullptr, nullptr);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // A checkpoint cut short is taken up by the next one; the owner's thread does not wait for it.
    if (busy_db_) sqlite3_interrupt(busy_db_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages < c->pages_) return SQLITE_OK;
  {
    std::lock_guard lk(c->mu_);
    c->wanted_ = true;
    if (!c->thread_.joinable()) c->thread_ = std::thread([c] { c->run(); });
  }
  c->cv_.notify_all();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::optional<Connection> conn;
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return wanted_ || stop_; });
    if (stop_) break;
    // Cleared before the work, so a commit during the checkpoint sets it again and gets another
    // round.
    wanted_ = false;
    running_ = true;
    lk.unlock();
    // After a failed open conn stays empty, so the next round tries again.
    if (!conn) {
      // A connection learns that the file is in WAL mode from its first read; until then a
      // checkpoint does nothing.
      auto opened = Connection::open(path_);
      if (opened) {
        if (auto read = opened->exec_batch("PRAGMA schema_version")) conn.emplace(std::move(*opened));
        else opened = tl::unexpected(read.error());
      }
      if (!opened) log::debug("db", "checkpoint connection to {} failed: {}", path_.string(), opened.error().message);
    }
    bool go = false;
    if (conn) {
      lk.lock();
      // stop_ is tested and busy_db_ set under one lock: either the stop is seen here, or the
      // destructor finds a handle to interrupt.
      go = !stop_;
      if (go) busy_db_ = conn->raw();
      lk.unlock();
    }
    if (go) {
      const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK) log::debug("db", "checkpoint of {} failed: {}", path_.string(), sqlite3_errstr(rc));
    }
    lk.lock();
    busy_db_ = nullptr;
    running_ = false;
    ++done_;
    cv_.notify_all();
  }
}

void WalCheckpointer::wait_idle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!wanted_ && !running_) || !thread_.joinable(); });
}

int WalCheckpointer::checkpoints_run() const {
  std::lock_guard lk(mu_);
  return done_;
}

}  // namespace qor::db
