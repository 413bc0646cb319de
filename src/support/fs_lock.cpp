#include "support/fs_lock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/log.h"
#include "support/log_ctx.h"
#include "support/protocol.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::fs_lock {
namespace {

constexpr std::string_view kTarget = "qor::fs_lock";
// Linux keeps at most 15 bytes of a thread name; this is the start of "qor-fs-lock-heartbeat".
constexpr const char* kHeartbeatThreadName = "qor-fs-lock-hea";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Removes a file, treating "not found" as done.
tl::expected<void, std::error_code> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return tl::unexpected(last_error());
}

// Orders, within this process, the re-check and removal of a judged lock against the link that
// creates a new one: without it a thread could remove the lock another thread linked between its
// re-check and its unlink, and both would hold the lock. Between processes the re-check below
// narrows that race to the instant between the read and the unlink.
std::mutex g_claim_mu;

// Removes a lock file judged dead or abandoned, unless it changed hands since it was judged:
// another waiter may have reclaimed it and linked its own lock meanwhile.
tl::expected<void, std::error_code> remove_judged(const std::filesystem::path& path, const LockMetadata& judged) {
  std::lock_guard claim(g_claim_mu);
  auto now = read_metadata(path);
  if (!now) {
    if (now.error().is_not_found()) return {};
    if (now.error().kind == LockReadError::Kind::Io) return tl::unexpected(now.error().io);
    return {};  // malformed now: somebody is writing it; the next attempt judges it afresh
  }
  if (!now->same_owner(judged)) return {};
  return remove_if_present(path);
}

// Holder gone? Only a definite "no such process" counts; "not permitted" means somebody lives there.
bool holder_is_dead(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  if (signed_pid <= 0) return true;
  return ::kill(signed_pid, 0) != 0 && errno == ESRCH;
}

// Member readers for the metadata parser: each fails the cursor with a serde-style text.
bool to_u64(json_reader::Cursor& cur, const nlohmann::json& v, std::uint64_t max, std::string_view type,
            std::uint64_t& out) {
  auto n = json_reader::unsigned_value(v, max, type);
  if (!n) return cur.fail(n.error());
  out = *n;
  return true;
}

bool to_string(json_reader::Cursor& cur, const nlohmann::json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  return cur.fail(json_reader::invalid_type_text(v, "a string"));
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool set_field(json_reader::Cursor& cur, std::size_t index, const nlohmann::json& v, LockMetadata& md) {
  std::uint64_t n = 0;
  switch (index) {
    case 0:
      if (!to_u64(cur, v, kU32Max, "u32", n)) return false;
      md.pid = static_cast<std::uint32_t>(n);
      return true;
    case 1: return to_string(cur, v, md.hostname);
    case 2: return to_u64(cur, v, kU64Max, "u64", md.created_at_ms);
    default: return to_u64(cur, v, kU64Max, "u64", md.heartbeat_at_ms);
  }
}

constexpr std::string_view kFields[4] = {"pid", "hostname", "created_at_ms", "heartbeat_at_ms"};

bool parse_object(json_reader::Cursor& cur, LockMetadata& md) {
  bool seen[4] = {false, false, false, false};
  const bool read = cur.read_members([&](std::string& key) {
    nlohmann::json value;
    if (!cur.read_value(value)) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (key != kFields[i]) continue;
      if (seen[i]) return cur.fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      return set_field(cur, i, value, md);
    }
    return true;  // other keys are ignored
  });
  if (!read) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return cur.fail(fmt::format("missing field `{}`", kFields[i]));
  }
  return true;
}

bool parse_array(json_reader::Cursor& cur, LockMetadata& md) {
  nlohmann::json items;
  if (!cur.read_value(items)) return false;
  if (items.size() != 4) {
    return cur.fail(fmt::format("invalid length {}, expected struct LockMetadata with 4 elements", items.size()));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!set_field(cur, i, items[i], md)) return false;
  }
  return true;
}


// Shared between a guard and its heartbeat thread: only the wake-up; the stop request rides on
// the thread's stop token.
struct Wakeup {
  std::mutex mu;
  std::condition_variable_any cv;
};

enum class BeatOutcome { Written, Failed, Ended };

BeatOutcome beat_once(const std::filesystem::path& path, const LockMetadata& identity, std::string& text) {
  auto current = read_metadata(path);
  if (!current) {
    if (current.error().is_not_found()) {
      text = fmt::format("filesystem lock at {} disappeared", path.string());
      return BeatOutcome::Ended;
    }
    if (current.error().kind == LockReadError::Kind::Malformed) {
      text = fmt::format("became malformed: {}", current.error().detail);
    } else {
      text = fmt::format("I/O error: {}", current.error().io.message());
    }
    return BeatOutcome::Failed;
  }
  if (!current->same_owner(identity)) {
    text = fmt::format("filesystem lock at {} is no longer owned by this guard", path.string());
    return BeatOutcome::Ended;
  }
  LockMetadata next = identity;
  next.heartbeat_at_ms = wall_clock::unix_millis();
  auto written = fs_atomic::replace_file(path, serialize_metadata(next), temp_path(path),
                                         fs_atomic::WriteOptions{.mode = 0666, .exclusive = true});
  if (!written) {
    text = fmt::format("I/O error: {}", written.error().message());
    return BeatOutcome::Failed;
  }
  return BeatOutcome::Written;
}

void heartbeat_loop(std::stop_token stop, std::shared_ptr<Wakeup> wake, std::filesystem::path path,
                    LockMetadata identity, std::uint64_t heartbeat_ms, std::uint64_t stale_ms,
                    log_ctx::Tag session) {
  ::pthread_setname_np(::pthread_self(), kHeartbeatThreadName);
  log_ctx::set_session(session);
  const std::uint64_t tolerated = std::max<std::uint64_t>(1, stale_ms / std::max<std::uint64_t>(1, heartbeat_ms));
  std::uint64_t failures = 0;
  while (true) {
    {
      std::unique_lock lk(wake->mu);
      wake->cv.wait_for(lk, stop, std::chrono::milliseconds(heartbeat_ms), [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::string text;
    switch (beat_once(path, identity, text)) {
      case BeatOutcome::Ended:
        log::error(kTarget, "{}; stopping heartbeat", text);
        return;
      case BeatOutcome::Written:
        if (failures > 0) {
          log::info(kTarget, "filesystem lock at {} heartbeat recovered after {} transient failure(s)", path.string(),
                    failures);
          failures = 0;
        }
        break;
      case BeatOutcome::Failed:
        ++failures;
        if (failures < tolerated) {
          log::warn(kTarget, "transient failure to heartbeat filesystem lock at {}: {}; retrying (attempt {})",
                    path.string(), text, failures);
        } else if (failures == tolerated) {
          log::error(kTarget,
                     "filesystem lock at {} has failed {} consecutive heartbeats: {}; the lock may now be reclaimed "
                     "by another owner \u2014 continuing to retry",
                     path.string(), failures, text);
        }
        break;
    }
  }
}

}  // namespace

struct FsLock::State {
  std::filesystem::path path;
  LockMetadata identity;
  std::shared_ptr<Wakeup> wake;
  std::jthread heartbeat;
};

std::string FsLockError::message() const {
  if (kind == Kind::TimedOut) return "timed out acquiring filesystem lock";
  return fmt::format("filesystem lock I/O error: {}", io.message());
}

std::string LockReadError::message() const {
  if (kind == Kind::Malformed) return detail;
  return io.message();
}

std::string serialize_metadata(const LockMetadata& md) {
  std::string out;
  json_writer::ObjectWriter(out)
      .member("pid", md.pid)
      .member("hostname", md.hostname)
      .member("created_at_ms", md.created_at_ms)
      .member("heartbeat_at_ms", md.heartbeat_at_ms);
  return out + '\n';
}

tl::expected<LockMetadata, std::string> parse_metadata(std::string_view text) {
  json_reader::Cursor cur(text);
  LockMetadata md;
  cur.skip_ws();
  bool ok;
  if (cur.peek() == '{') {
    ok = parse_object(cur, md);
  } else if (cur.peek() == '[') {
    ok = parse_array(cur, md);
  } else {
    nlohmann::json other;
    ok = cur.read_value(other) &&
         cur.fail(fmt::format("invalid type: {}, expected struct LockMetadata", json_reader::describe_unexpected(other)));
  }
  if (ok) {
    cur.skip_ws();
    if (cur.at_end()) return md;
    cur.fail("trailing characters", true);
  }
  return tl::unexpected(cur.fault().text());
}

tl::expected<LockMetadata, LockReadError> read_metadata(const std::filesystem::path& path) {
  auto content = fs_atomic::read_file(path);
  if (!content) return tl::unexpected(LockReadError{LockReadError::Kind::Io, content.error(), {}});
  auto md = parse_metadata(*content);
  if (!md) return tl::unexpected(LockReadError{LockReadError::Kind::Malformed, {}, std::move(md.error())});
  return std::move(*md);
}

tl::expected<void, std::error_code> write_metadata(int fd, const LockMetadata& metadata) {
  return fs_atomic::write_all_and_sync(fd, serialize_metadata(metadata));
}

std::filesystem::path temp_path(const std::filesystem::path& lock_path) {
  static std::atomic<std::uint64_t> counter{0};
  const auto name = fmt::format(".{}.tmp.{}.{}.{}", fs_atomic::file_name_lossy(lock_path, "lock"), ::getpid(),
                                wall_clock::unix_nanos(), counter.fetch_add(1));
  return lock_path.parent_path() / name;
}

void sync_parent_dir(const std::filesystem::path& path) { fs_atomic::sync_parent_dir(path); }

std::string current_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    std::string_view raw(buf, sizeof buf);
    raw = raw.substr(0, raw.find('\0'));
    if (!raw.empty()) return text::to_utf8_lossy(raw);
  }
  if (const char* env = std::getenv("HOSTNAME"); env && text::is_valid_utf8(env)) return env;
  return "unknown-host";
}

namespace {

// What an attempt to take the lock leaves to do.
enum class Next { Retry, Wait };  // at once; after a poll step

// The waiting of one acquire call, on its thread: the deadline, the hostname that tells this
// machine's holders from others', and the warnings already given about a live holder.
class LockWait {
 public:
  using Clock = std::chrono::steady_clock;

  LockWait(std::chrono::milliseconds timeout, std::uint64_t poll_ms)
      : deadline_(Clock::now() + std::max(timeout, std::chrono::milliseconds(0))),
        poll_ms_(poll_ms),
        hostname_(current_hostname()) {}

  bool expired() const { return Clock::now() >= deadline_; }

  // One poll step; false when the deadline has passed.
  bool poll() const {
    const auto now = Clock::now();
    if (now >= deadline_) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(poll_ms_), deadline_ - now));
    return true;
  }

  const std::string& hostname() const { return hostname_; }

  bool warned_stale = false;
  bool warned_long_hold = false;

 private:
  Clock::time_point deadline_;
  std::uint64_t poll_ms_;
  std::string hostname_;
};

// Writes `md` to a fresh temporary file and links it to `path`: no error when this link created
// the lock, file_exists when somebody holds it.
std::error_code link_new_lock(const std::filesystem::path& path, const LockMetadata& md) {
  const auto tmp = temp_path(path);
  std::error_code failure;
  if (auto created = fs_atomic::write_new_file(tmp, serialize_metadata(md), 0644); !created) {
    failure = created.error();
  } else {
    std::unique_lock claim(g_claim_mu);
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      claim.unlock();
      sync_parent_dir(path);
    } else {
      failure = last_error();
    }
  }
  ::unlink(tmp.c_str());
  return failure;
}

// A lock file whose content is no metadata: gone by now, unreadable, or being written by a holder
// without our link discipline, which gets one poll step before the file is removed.
tl::expected<Next, FsLockError> handle_unreadable(const std::filesystem::path& path, const LockReadError& err,
                                                  const LockWait& wait) {
  if (err.is_not_found()) return Next::Retry;
  if (err.kind == LockReadError::Kind::Io) return tl::unexpected(FsLockError::from_io(err.io));
  if (!wait.poll()) return tl::unexpected(FsLockError::timed_out());
  auto again = read_metadata(path);
  if (again || again.error().is_not_found()) return Next::Retry;
  if (again.error().kind == LockReadError::Kind::Io) return tl::unexpected(FsLockError::from_io(again.error().io));
  log::warn(kTarget, "removing malformed filesystem lock at {}: {}", path.string(), err.detail);
  if (auto removed = remove_if_present(path); !removed) return tl::unexpected(FsLockError::from_io(removed.error()));
  return Next::Retry;
}

// A live holder on this machine keeps its lock, however old its heartbeat; each warning about it
// is given once per acquire call.
void warn_about_live_holder(const std::filesystem::path& path, const LockMetadata& current, std::uint64_t now,
                            std::uint64_t age, LockWait& wait, const FsLockOptions& options) {
  if (age > options.stale_ms && !wait.warned_stale) {
    wait.warned_stale = true;
    log::warn(kTarget, "filesystem lock at {} held by live PID {} has stale heartbeat ({}ms); NOT breaking",
              path.string(), current.pid, age);
  }
  if (age_ms(now, current.created_at_ms) > options.long_hold_warn_ms && !wait.warned_long_hold) {
    wait.warned_long_hold = true;
    log::warn(kTarget, "filesystem lock at {} held >10min by live heartbeating PID {}; NOT breaking", path.string(),
              current.pid);
  }
}

// The lock held by `current`: reclaimed from a holder on another host whose heartbeat stopped long
// ago and from a dead holder on this one; otherwise waited for.
tl::expected<Next, FsLockError> judge_holder(const std::filesystem::path& path, const LockMetadata& current,
                                             LockWait& wait, const FsLockOptions& options) {
  const std::uint64_t now = wall_clock::unix_millis();
  const std::uint64_t age = age_ms(now, current.heartbeat_at_ms);
  if (current.hostname != wait.hostname()) {
    const std::uint64_t threshold = options.stale_ms > kU64Max / 5 ? kU64Max : options.stale_ms * 5;
    if (age <= threshold) return Next::Wait;
    log::warn(kTarget, "reclaiming cross-host filesystem lock at {} from host {} after stale heartbeat ({}ms > {}ms)",
              path.string(), current.hostname, age, threshold);
    if (auto removed = remove_judged(path, current); !removed) {
      return tl::unexpected(FsLockError::from_io(removed.error()));
    }
    return Next::Retry;
  }
  if (holder_is_dead(current.pid)) {
    log::warn(kTarget, "removing filesystem lock at {} from dead PID {}", path.string(), current.pid);
    if (auto removed = remove_judged(path, current); !removed) {
      return tl::unexpected(FsLockError::from_io(removed.error()));
    }
    return Next::Retry;
  }
  warn_about_live_holder(path, current, now, age, wait, options);
  return Next::Wait;
}

// Starts the heartbeat of a lock this process just linked: the guard's state, or the error that
// made the lock be taken away again.
tl::expected<std::unique_ptr<FsLock::State>, FsLockError> start_holding(const std::filesystem::path& path,
                                                                       const LockMetadata& md,
                                                                       const FsLockOptions& options) {
  auto state = std::make_unique<FsLock::State>();
  state->path = path;
  state->identity = md;
  state->wake = std::make_shared<Wakeup>();
  try {
    state->heartbeat = std::jthread(
        [wake = state->wake, path, md, options, session = log_ctx::current_session()](std::stop_token stop) {
          // The guard's owner must never be taken down by its heartbeat.
          try {
            heartbeat_loop(stop, wake, path, md, options.heartbeat_ms, options.stale_ms, session);
          } catch (...) {
          }
        });
  } catch (const std::system_error& e) {
    // Nobody would keep this file alive: take it away again rather than leave a held lock.
    (void)remove_if_present(path);
    return tl::unexpected(FsLockError::from_io(e.code()));
  }
  log::info(kTarget, "acquired filesystem lock at {}", path.string());
  return state;
}

}  // namespace

tl::expected<FsLock, FsLockError> FsLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                                  FsLockOptions options) {
  LockWait wait(timeout, options.poll_ms);
  while (true) {
    if (wait.expired()) return tl::unexpected(FsLockError::timed_out());
    const std::uint64_t now_ms = wall_clock::unix_millis();
    const LockMetadata md{static_cast<std::uint32_t>(::getpid()), wait.hostname(), now_ms, now_ms};
    const std::error_code failure = link_new_lock(path, md);
    if (!failure) {
      auto state = start_holding(path, md, options);
      if (!state) return tl::unexpected(state.error());
      return FsLock(std::move(*state));
    }
    if (failure != std::errc::file_exists) return tl::unexpected(FsLockError::from_io(failure));

    auto current = read_metadata(path);
    auto next = current ? judge_holder(path, *current, wait, options) : handle_unreadable(path, current.error(), wait);
    if (!next) return tl::unexpected(next.error());
    if (*next == Next::Wait && !wait.poll()) return tl::unexpected(FsLockError::timed_out());
  }
}

FsLock::FsLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FsLock::FsLock(FsLock&&) noexcept = default;
FsLock& FsLock::operator=(FsLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
FsLock::~FsLock() { release(); }

const std::filesystem::path& FsLock::path() const { return state_->path; }
const LockMetadata& FsLock::identity() const { return state_->identity; }

void FsLock::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->heartbeat.request_stop();
  {
    std::lock_guard lk(state->wake->mu);
  }
  state->wake->cv.notify_all();
  if (state->heartbeat.joinable()) state->heartbeat.join();

  auto current = read_metadata(state->path);
  if (!current) {
    if (current.error().kind == LockReadError::Kind::Io && !current.error().is_not_found()) {
      log::warn(kTarget, "failed to release filesystem lock at {}: {}", state->path.string(), current.error().message());
    }
    return;
  }
  if (!current->same_owner(state->identity)) return;
  if (auto removed = remove_if_present(state->path); !removed) {
    log::warn(kTarget, "failed to release filesystem lock at {}: {}", state->path.string(), removed.error().message());
    return;
  }
  log::info(kTarget, "released filesystem lock at {}", state->path.string());
}

}  // namespace qor::fs_lock
