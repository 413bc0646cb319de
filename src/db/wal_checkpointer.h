// Checkpoints of a WAL database taken off the connection that commits. SQLite's automatic
// checkpoint runs inside the commit that crosses its threshold: it copies the log into the database
// and flushes both, which on a large store costs more than the transaction itself. Attached to a
// connection, this replaces that with a thread of its own: a commit only appends to the log and,
// once the log has grown past the threshold, wakes the thread, which runs a passive checkpoint on a
// second connection to the same file. Passive checkpoints never wait for readers or writers, so the
// committing connection goes on writing while one runs.
//
// Threading: the hook runs on whichever thread commits on the attached connection; the checkpoint
// runs on the checkpointer's own thread, started by the first wake.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace qor::db {

class Connection;

class WalCheckpointer {
 public:
  // SQLite's own automatic threshold, in log pages.
  static constexpr int kDefaultPages = 1000;

  // Takes over the checkpoints of `conn`, a connection in WAL mode on the database at `path`.
  // `conn` must outlive the checkpointer.
  WalCheckpointer(Connection& conn, std::filesystem::path path, int pages = kDefaultPages);
  // Detaches from the connection, interrupts a running checkpoint and closes the second
  // connection; the log is left for the next checkpoint (or the last connection's close).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Returns once every checkpoint asked for before the call has run.
  void wait_idle();
  // How many checkpoints the thread has run.
  int checkpoints_run() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  sqlite3* db_;
  std::filesystem::path path_;
  int pages_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool running_ = false;
  bool stop_ = false;
  int done_ = 0;
  sqlite3* busy_db_ = nullptr;  // the checkpoint connection while a checkpoint runs
  std::thread thread_;
};

}  // namespace qor::db
