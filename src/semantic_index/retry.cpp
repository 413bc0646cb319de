/*
 * Hands files to the refresh worker and decides what becomes of files whose refresh failed
 * transiently. A failure either starts a detached timer that resends the files after a back-off,
 * or parks them in the pending set. Timer threads share with the main thread only the sender and
 * two probe flags, and the failure handler and the probe depend on the order in which those flags
 * change. A success clears the failure streak and any suspension.
 */
#include "semantic_index/retry.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "support/log.h"
#include "support/log_ctx.h"

namespace qor::semantic_index {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "qor";
constexpr std::uint64_t kMaxRetriesPerFile = 6;
}  // namespace

bool send_request(SemanticIndexState& s, SemanticRefreshRequest::Kind kind, std::vector<fs::path> paths) {
  if (!s.refresh_tx) return false;
  return s.refresh_tx->send(SemanticRefreshRequest{kind, std::move(paths)});
}

// Only queues the request; the refresh's own outcome arrives later. On false the paths are in
// neither place, so the caller must park them itself, as probe_backend does.
bool send_files(SemanticIndexState& s, std::vector<fs::path> paths) {
  return send_request(s, SemanticRefreshRequest::Kind::Files, std::move(paths));
}

void queue_pending(SemanticIndexState& s, const std::vector<fs::path>& paths) {
  s.pending.insert(paths.begin(), paths.end());
}

namespace {

void start_retry_timer(Sender<SemanticRefreshRequest> tx, std::vector<fs::path> paths,
                       std::chrono::milliseconds delay) {
  // The session is read in the capture list, on the calling thread, so the timer's log lines
  // belong to the session that met the failure.
  std::thread([tx = std::move(tx), paths = std::move(paths), delay, session = log_ctx::current_session()]() mutable {
    log_ctx::SessionScope scope(session);
    std::this_thread::sleep_for(delay);
    tx.send(SemanticRefreshRequest{SemanticRefreshRequest::Kind::Files, std::move(paths)});
  }).detach();
}

void start_probe_timer(std::shared_ptr<RetryState> retry, std::chrono::milliseconds delay) {
  // The thread shares ownership of the retry state, so the flags stay valid even if the index
  // state goes away during the sleep.
  std::thread([retry = std::move(retry), delay, session = log_ctx::current_session()] {
    log_ctx::SessionScope scope(session);
    std::this_thread::sleep_for(delay);
    // Due is set before armed is cleared: whoever finds the timer unarmed can then already see the
    // probe it left.
    retry->probe_due.exchange(true);
    retry->probe_armed.exchange(false);
  }).detach();
}

}  // namespace

void note_backend_healthy(SemanticIndexState& s) {
  s.retry->consecutive_transient = 0;
  s.retry->probe_due = false;
  if (std::exchange(s.retry->suspended, false)) {
    log::info(kTarget, "embedding backend recovered; resuming normal refresh retries");
  }
}

void reset_retry_attempts(SemanticIndexState& s) {
  s.retry->attempts.clear();
  note_backend_healthy(s);
}

void forget_retry_attempts(SemanticIndexState& s, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) s.retry->attempts.erase(p);
}

void handle_transient_failure(SemanticIndexState& s, const std::string& error,
                                      const std::vector<fs::path>& paths) {
  RetryState& r = *s.retry;
  const std::uint64_t before = r.consecutive_transient++;
  // The counter is read before its increment, so 2 here means the third failure in a row.
  if (before >= 2 && !r.suspended) {
    r.suspended = true;
    log::warn(kTarget,
              "embedding backend appears down; suspending active retries, will resume on next change or successful "
              "probe");
  }
  if (r.suspended) {
    queue_pending(s, paths);
    if (!r.probe_due && !r.probe_armed.exchange(true)) {
      // The timer may have fired between the two tests above; its probe is then still waiting, and
      // a second timer would be superfluous.
      if (r.probe_due) {
        r.probe_armed = false;
      } else {
        start_probe_timer(s.retry, retry_backoff(std::numeric_limits<std::uint64_t>::max()));
      }
    }
    return;
  }
  if (paths.empty()) return;
  if (!s.refresh_tx) {
    log::warn(kTarget, "semantic refresh worker unavailable; preserving {} transiently failed file(s) for retry",
              paths.size());
    queue_pending(s, paths);
    return;
  }
  std::vector<fs::path> limited, retry;
  std::uint64_t largest = 0;
  for (const auto& p : paths) {
    // A file seen for the first time starts at 0, and its count survives until a reset or forget.
    std::uint64_t& a = r.attempts[p];
    if (a >= kMaxRetriesPerFile) {
      limited.push_back(p);
      continue;
    }
    largest = std::max(largest, a);
    ++a;
    retry.push_back(p);
  }
  if (!limited.empty()) {
    log::warn(kTarget,
              "semantic refresh retry limit reached for {} file(s); preserving for next watcher/configure refresh",
              limited.size());
    queue_pending(s, limited);
  }
  if (!retry.empty()) {
    // One delay serves the whole batch, set by its most retried file: with earlier counts 0 and 3,
    // both wait retry_backoff(3).
    const auto delay = retry_backoff(largest);
    log::warn(kTarget, "semantic refresh hit a transient backend error ({}); retrying {} file(s) in {}ms",
              strip_transient(error), retry.size(), delay.count());
    start_retry_timer(*s.refresh_tx, std::move(retry), delay);
  }
}

void probe_backend(SemanticIndexState& s) {
  if (!s.retry->probe_due.exchange(false) || !s.retry->suspended) return;
  if (s.pending.empty()) return;
  std::vector<fs::path> files(s.pending.begin(), s.pending.end());
  s.pending.clear();
  // Sends a copy, so the list is still there to park again if the worker is gone.
  if (!send_files(s, files)) queue_pending(s, files);
}

}  // namespace qor::semantic_index
