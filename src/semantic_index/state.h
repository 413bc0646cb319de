// The semantic index's slot in the application context and the messages that cross threads on its
// behalf. Three threads share the work: the build thread (build.h) loads or builds the index and
// reports over the build channel; the corpus refresh worker (worker.h) keeps its own copy current
// and reports deltas or whole copies over the event channel; the main thread keeps the copy that
// semantic_search reads and changes it only from those messages, in the idle tick.
//
// Threading: the slot is main-thread only, like the rest of the context, except `worker` (filled by
// the build thread under its mutex) and `retry` (whose flags the retry timers set).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "parser/file_stamp.h"
#include "semantic_index/index.h"
#include "semantic_index/query_state.h"
#include "semantic_index/refresh.h"
#include "semantic_index/status.h"
#include "support/channel.h"

namespace qor::semantic_index {

// --- Build channel: build thread -> main thread ---

struct SemanticBuildProgress {
  std::string stage;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
};
struct BuildReady {
  SemanticIndex index;
};
struct BuildFailed {
  std::string error;
};
using SemanticBuildMessage = std::variant<SemanticBuildProgress, BuildReady, BuildFailed>;

// --- Refresh requests: main thread (and retry timers) -> worker ---

struct SemanticRefreshRequest {
  enum class Kind : std::uint8_t { Files, Corpus };
  Kind kind = Kind::Files;
  std::vector<std::filesystem::path> paths;
};

// --- Refresh events: worker -> main thread ---

struct RefreshStarted {
  std::vector<std::filesystem::path> paths;  // sorted, unique
};
// The delta of a refreshed batch; its summary was logged by the worker.
struct RefreshApplied {
  RefreshDelta delta;
};
struct CorpusRefreshed {
  SemanticIndex index;
  RefreshSummary summary;
};
struct RefreshFailed {
  std::vector<std::filesystem::path> paths;
  std::string error;
};
struct CorpusFailed {
  std::string error;
};
using SemanticRefreshEvent = std::variant<RefreshStarted, RefreshApplied, CorpusRefreshed, RefreshFailed, CorpusFailed>;

// The worker's thread handle, shared between the context and the build thread that starts it.
// Dropping a handle detaches the thread: a worker ends on its own once its channels close.
class WorkerSlot {
 public:
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  ~WorkerSlot() { detach(); }

  // Installs a new worker; an older one is detached.
  void put(std::thread t);
  // Takes the handle out and detaches the thread.
  void detach();
  bool occupied();

 private:
  std::mutex mu_;
  std::optional<std::thread> thread_;
};

// Transient-failure bookkeeping of the refresh retries. The counters are the main thread's; the
// two probe flags are set by the probe timer from its own thread.
struct RetryState {
  std::map<std::filesystem::path, std::uint64_t> attempts;  // retries scheduled per path
  std::uint64_t consecutive_transient = 0;
  bool suspended = false;
  std::atomic<bool> probe_due{false};
  std::atomic<bool> probe_armed{false};
};

// How many hand-overs of a path to the worker are outstanding, and how many of them the running
// refresh covers; a path stays listed as refreshing until every hand-over is retired.
struct RefreshMarks {
  std::uint64_t marks = 0;
  std::uint64_t started = 0;
};

struct SemanticIndexState {
  SemanticIndexStatus status;
  // The copy semantic_search reads; absent until a build delivers one.
  std::shared_ptr<SemanticIndex> index;
  // Files changed while a build or corpus refresh ran, and files parked for a later retry.
  std::set<std::filesystem::path> pending;
  // An ignore-rule change during a build with no worker yet: refresh the corpus once it is ready.
  bool refresh_after_build = false;
  // Present while a build runs.
  std::optional<Receiver<SemanticBuildMessage>> build_rx;
  std::optional<Sender<SemanticRefreshRequest>> refresh_tx;
  std::optional<Receiver<SemanticRefreshEvent>> refresh_rx;
  std::shared_ptr<WorkerSlot> worker;
  std::map<std::filesystem::path, RefreshMarks> refreshing;
  std::shared_ptr<RetryState> retry = std::make_shared<RetryState>();
  // The query side: semantic_search's model with its query-vector cache, and the entry norms.
  SemanticQueryState query;

  bool building() const { return build_rx.has_value(); }
  // The loaded index for the commands that read it, or null.
  std::shared_ptr<const SemanticIndex> current_index() const { return index; }
  // The index to edit in place, moved into a new object first: readers key what they derive from
  // an index (the ranking's entry norms) by its object, so an edited index must not keep it.
  SemanticIndex& edit_index() {
    index = std::make_shared<SemanticIndex>(std::move(*index));
    return *index;
  }

  // Drops the refresh channel ends and detaches the worker, which then ends at its next receive or
  // send.
  void stop_workers();
  // Forgets everything of the previous project: the index, a running build (it goes on detached),
  // the workers, the pending changes; the status becomes Disabled.
  void reset();

  // The refreshing registry; each acts only while the status is Ready.
  void mark_refreshing(const std::filesystem::path& path);
  void start_refreshing(const std::filesystem::path& path);
  void unmark_refreshing(const std::filesystem::path& path, bool finished);
  // Empties the registry and makes the status Ready with nothing refreshing.
  void reset_refreshing();
};

// Unsigned decimal milliseconds with an optional leading "+"; anything else (empty, a sign alone,
// "-", other characters, more than 64 bits) is nothing.
std::optional<std::uint64_t> parse_backoff_ms(const char* text);

// The pause before retry `attempt` (0-based): QOR_SEMANTIC_RETRY_BACKOFF_MS when valid, else 15 s,
// 30 s, then 60 s.
std::chrono::milliseconds retry_backoff(std::uint64_t attempt);

// Whether an error text carries the transient marker, and the text without every marker.
bool is_transient(std::string_view error);
std::string strip_transient(std::string_view error);

}  // namespace qor::semantic_index
