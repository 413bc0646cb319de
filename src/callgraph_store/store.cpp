#include "callgraph_store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "callgraph_store/schema.h"
#include "storage/project_key.h"
#include "support/fs_atomic.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// SQLite creates a database file with 0644 and gives its side files the database's mode, so a
// file that is created 0600 before SQLite sees it keeps the whole store private. An existing file
// (or anything else at the path) is left as it is; SQLite reports what it cannot open.
void create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) ::close(fd);
}

tl::expected<void, CallgraphStoreError> run(db::Connection& conn, std::string_view sql) {
  if (auto done = conn.execute(sql); !done) return tl::unexpected(done.error());
  return {};
}

// Schema and format metadata in one write transaction, so a file gets both or neither; taking the
// write lock up front lets the busy timeout cover a concurrent writer.
tl::expected<void, CallgraphStoreError> write_schema_and_meta(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  if (auto done = conn.exec_batch(kSchemaSql); !done) return tl::unexpected(done.error());
  if (auto done = refresh_format_meta(conn); !done) return done;
  if (auto done = tx->commit(); !done) return tl::unexpected(done.error());
  return {};
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// ---- Names ----

std::string pointer_file_name(std::string_view key) { return fmt::format("{}.current", key); }

std::string single_file_name(std::string_view key) { return fmt::format("{}.sqlite", key); }

std::string build_lock_name(std::string_view key) { return fmt::format("{}.build.lock", key); }

std::string generation_name(std::string_view key, std::uint64_t time_ns, std::uint64_t pid) {
  return fmt::format("{}.g{}.{}.sqlite", key, time_ns, pid);
}

std::string build_file_name(std::string_view generation, std::uint64_t pid, std::uint64_t time_ns) {
  return fmt::format("{}.tmp.{}.{}", generation, pid, time_ns);
}

std::string pointer_temp_name(std::string_view key, std::uint64_t pid, std::uint64_t time_ns) {
  return fmt::format("{}.current.tmp.{}.{}", key, pid, time_ns);
}

// ---- The handle ----

CallgraphStore::CallgraphStore(fs::path root, std::string key, fs::path path, std::optional<std::string> identity,
                               db::Connection conn)
    : root_path_(std::move(root)),
      root_(text::to_utf8_lossy(root_path_.native())),
      key_(std::move(key)),
      path_(std::move(path)),
      identity_(std::move(identity)),
      conn_(std::move(conn)) {}

CallgraphStore::Guard CallgraphStore::lock() { return Guard(std::unique_lock(mu_), &conn_); }

void CallgraphStore::checkpoint_in_background() {
  checkpointer_ = std::make_unique<db::WalCheckpointer>(conn_, path_);
}

// ---- Finding the current store ----

std::optional<std::string> read_current_pointer(const fs::path& dir, std::string_view key) {
  auto bytes = fs_atomic::read_file(dir / pointer_file_name(key));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view name = text::trim_whitespace(*bytes);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool store_file_is_ready(const fs::path& path) {
  auto conn = db::Connection::open_read_only(path);
  if (!conn) return false;
  auto ready = read_ready_state(*conn);
  return ready && *ready;
}

std::optional<CurrentStore> resolve_current_store(const fs::path& dir, std::string_view key) {
  return resolve_current_store(dir, key, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::optional<CurrentStore> resolve_current_store(const fs::path& dir, std::string_view key, const Pause& pause) {
  // A pointer may name a generation whose rename has not reached this process's view yet (or one
  // just removed under a newer pointer): a few short retries let the installer finish.
  std::optional<std::string> name = read_current_pointer(dir, key);
  for (int reads = 1; name; ++reads) {
    fs::path generation = dir / *name;
    if (file_exists(generation)) {
      if (!store_file_is_ready(generation)) return std::nullopt;
      return CurrentStore{std::move(generation), std::move(name)};
    }
    pause(kPointerRetryPause);
    if (reads == kPointerReads) return std::nullopt;
    name = read_current_pointer(dir, key);
  }
  fs::path single = dir / single_file_name(key);
  if (file_exists(single) && store_file_is_ready(single)) return CurrentStore{std::move(single), std::nullopt};
  return std::nullopt;
}

tl::expected<bool, CallgraphStoreError> needs_cold_build(const fs::path& dir, const fs::path& root) {
  return !resolve_current_store(dir, storage::project_cache_key(root)).has_value();
}

// ---- Opening ----

tl::expected<StoreHandle, CallgraphStoreError> open(const fs::path& root, std::string_view key, const fs::path& path,
                                                    std::optional<std::string> identity, bool live) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    if (!fs_atomic::create_private_dirs(parent, ec)) return tl::unexpected(ec);
  }
  create_private_file(path);
  auto conn = db::Connection::open(path);
  if (!conn) return tl::unexpected(conn.error());
  if (auto done = run(*conn, live ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"); !done) {
    return tl::unexpected(done.error());
  }
  // A live store is derived from the project's files and every row carries the stamp it was
  // read at: a commit lost to a power cut is found changed and extracted again, so commits need
  // not wait for the disk.
  if (live) {
    if (auto done = run(*conn, "PRAGMA synchronous=NORMAL"); !done) return tl::unexpected(done.error());
  }
  if (auto done = run(*conn, fmt::format("PRAGMA busy_timeout={}", db::kBusyTimeoutMs)); !done) {
    return tl::unexpected(done.error());
  }
  if (auto done = write_schema_and_meta(*conn); !done) return tl::unexpected(done.error());
  auto store = std::make_shared<CallgraphStore>(root, std::string(key), path, std::move(identity), std::move(*conn));
  if (live) store->checkpoint_in_background();
  return store;
}

tl::expected<StoreHandle, CallgraphStoreError> open_for_project(const fs::path& dir, const fs::path& root) {
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(dir, ec)) return tl::unexpected(ec);
  const std::string key = storage::project_cache_key(root);
  if (auto current = resolve_current_store(dir, key)) {
    return open(root, key, current->path, std::move(current->identity), true);
  }
  return open(root, key, dir / single_file_name(key), std::nullopt, true);
}

void remove_sqlite_side_files(const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(path.string() + suffix, ec);
  }
}

tl::expected<void, CallgraphStoreError> install_pointer(const fs::path& dir, std::string_view key,
                                                        std::string_view generation) {
  const fs::path tmp = dir / pointer_temp_name(key, process_id(), wall_clock::unix_nanos());
  const std::string text = fmt::format("{}\n", generation);
  auto done = fs_atomic::replace_file(dir / pointer_file_name(key), text, tmp, {.mode = 0600});
  if (!done) return tl::unexpected(done.error());
  return {};
}

// ---- Building ----

tl::expected<fs_lock::FsLock, CallgraphStoreError> acquire_build_lock(const fs::path& dir, std::string_view key,
                                                                     std::chrono::milliseconds timeout) {
  auto lock = fs_lock::FsLock::acquire(dir / build_lock_name(key), timeout);
  if (!lock) return tl::unexpected(lock.error());
  return std::move(*lock);
}

}  // namespace qor::callgraph_store
