// Store files and generations. A project's call-graph store lives in a directory shared by every
// bridge process of one harness and storage root (<storage root>/<harness>/callgraph). Several
// processes read a store while another builds its replacement, so a store is never rebuilt in the
// file readers use: each full build writes a new generation file, and a small pointer file names
// the current one. Renaming a new pointer into place is the one switch between generations.
//
// Every file of a project's store starts with the project key (16 hex digits):
//   <key>.current                       pointer: the current generation's file name and a line feed
//   <key>.g<ns>.<pid>.sqlite            a generation: one complete, ready store
//   <generation>.tmp.<pid>.<ns>         a generation being built, renamed to its name when done
//   <key>.current.tmp.<pid>.<ns>        a pointer being written, renamed over the pointer
//   <key>.sqlite                        the single-file store, used only while no pointer exists
//   <key>.build.lock                    the lock file held while a generation is built
// plus SQLite's side files of each database ("-wal", "-shm", "-journal").
//
// The store holds names, signatures and call texts of the user's code: directories created here
// are 0700, database files (and so their side files, which SQLite creates with the database's
// mode) and pointer files 0600.
//
// Threading: readiness probes open their own short-lived read-only connections. A CallgraphStore
// is shared between threads through a shared_ptr; its one connection is used under its mutex, one
// thread at a time (the connection itself is opened without SQLite's own locking).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"
#include "db/wal_checkpointer.h"
#include "support/fs_lock.h"

namespace qor::callgraph_store {

// --- Names ---

std::string pointer_file_name(std::string_view key);
std::string single_file_name(std::string_view key);
std::string build_lock_name(std::string_view key);
// <key>.g<time_ns>.<pid>.sqlite: the time comes first, then the process id.
std::string generation_name(std::string_view key, std::uint64_t time_ns, std::uint64_t pid);
std::string build_file_name(std::string_view generation, std::uint64_t pid, std::uint64_t time_ns);
std::string pointer_temp_name(std::string_view key, std::uint64_t pid, std::uint64_t time_ns);

// --- The open handle ---

class CallgraphStore {
 public:
  CallgraphStore(std::filesystem::path root, std::string key, std::filesystem::path path, std::optional<std::string> identity,
                 db::Connection conn);
  CallgraphStore(const CallgraphStore&) = delete;
  CallgraphStore& operator=(const CallgraphStore&) = delete;

  // The project root, and as text (written to backend_file_state.workspace_root).
  const std::filesystem::path& root_path() const { return root_path_; }
  const std::string& root() const { return root_; }
  const std::string& key() const { return key_; }
  const std::filesystem::path& path() const { return path_; }
  // The generation name the store was opened from; absent for the single-file store and for a
  // generation being built. The context compares it with the pointer to notice a newer one.
  const std::optional<std::string>& identity() const { return identity_; }

  // The connection for one operation; every statement on the store runs with this held.
  class Guard {
   public:
    db::Connection& conn() { return *conn_; }
    db::Connection* operator->() { return conn_; }

   private:
    friend class CallgraphStore;
    Guard(std::unique_lock<std::mutex> lk, db::Connection* conn) : lk_(std::move(lk)), conn_(conn) {}
    std::unique_lock<std::mutex> lk_;
    db::Connection* conn_;
  };
  Guard lock();

  // A refresh's commit then only appends to the log; the log is copied into the database on a
  // thread of the handle's own (live stores only).
  void checkpoint_in_background();
  db::WalCheckpointer* checkpointer() const { return checkpointer_.get(); }

 private:
  std::filesystem::path root_path_;
  std::string root_;
  std::string key_;
  std::filesystem::path path_;
  std::optional<std::string> identity_;
  std::mutex mu_;
  db::Connection conn_;
  std::unique_ptr<db::WalCheckpointer> checkpointer_;  // after conn_: gone before the connection closes
};

using StoreHandle = std::shared_ptr<CallgraphStore>;

// --- Finding the current store ---

struct CurrentStore {
  std::filesystem::path path;
  std::optional<std::string> identity;  // the generation name; absent for the single-file store

  friend bool operator==(const CurrentStore&, const CurrentStore&) = default;
};

// The generation name the pointer holds, white space around it removed; none when the pointer is
// missing, unreadable, not UTF-8 or blank. Never fails.
std::optional<std::string> read_current_pointer(const std::filesystem::path& dir, std::string_view key);

// Opens the file read-only (never creating it) with the 5000 ms busy timeout and applies the
// readiness rule; a file that cannot be opened or read is not ready.
bool store_file_is_ready(const std::filesystem::path& path);

// How resolve_current_store waits between two reads of a pointer that names a missing file.
using Pause = std::function<void(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kPointerRetryPause{5};
inline constexpr int kPointerReads = 5;

// The current store: the generation the pointer names when that file exists (and only when it is
// ready: the single-file store is then not tried); when the named file is missing, the pointer is
// read again after a pause, up to five reads, and nothing is the answer after the fifth. Without
// a pointer, the single-file store when it exists and is ready. Otherwise none.
std::optional<CurrentStore> resolve_current_store(const std::filesystem::path& dir, std::string_view key);
// The same with the pause between reads replaced (tests act between two reads).
std::optional<CurrentStore> resolve_current_store(const std::filesystem::path& dir, std::string_view key,
                                                  const Pause& pause);

// True exactly when the project (keyed from `root`) has no current store. Always succeeds.
tl::expected<bool, CallgraphStoreError> needs_cold_build(const std::filesystem::path& dir,
                                                         const std::filesystem::path& root);

// --- Opening ---

// Opens or creates one store file: its directory (0700) and the file (0600) when missing, the
// journal mode (WAL when `live`, for a store that queries and refreshes use; DELETE for a
// generation being built), the busy timeout, the schema and the format metadata. It leaves "ready"
// as it is and does not test readiness.
tl::expected<StoreHandle, CallgraphStoreError> open(const std::filesystem::path& root, std::string_view key,
                                                    const std::filesystem::path& path,
                                                    std::optional<std::string> identity, bool live);

// The project's current store, opened live; without one, the single-file store (created empty and
// not ready when missing). Creates the store directory.
tl::expected<StoreHandle, CallgraphStoreError> open_for_project(const std::filesystem::path& dir,
                                                                const std::filesystem::path& root);

// Deletes <path>-wal, <path>-shm and <path>-journal, ignoring every error.
void remove_sqlite_side_files(const std::filesystem::path& path);

// Points the project at `generation`: its name and a line feed go to a fresh pointer temporary
// (0600), which is flushed and renamed over the pointer. On failure the pointer is as it was.
tl::expected<void, CallgraphStoreError> install_pointer(const std::filesystem::path& dir, std::string_view key,
                                                        std::string_view generation);

// --- Building ---

// How long a build waits for another process's build of the same project.
inline constexpr std::chrono::milliseconds kBuildLockTimeout{30000};

// Takes the project's build lock (<key>.build.lock in `dir`, which must exist); only one process
// builds a project's store at a time. Readers never take it.
tl::expected<fs_lock::FsLock, CallgraphStoreError> acquire_build_lock(const std::filesystem::path& dir,
                                                                     std::string_view key,
                                                                     std::chrono::milliseconds timeout = kBuildLockTimeout);

}  // namespace qor::callgraph_store
