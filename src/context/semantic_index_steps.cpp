/*
 * Connects the main thread to the build thread and the refresh worker through three channels that
 * start_semantic_index creates: build messages in, refresh events in, refresh requests out. The
 * two tick steps drain what has arrived and apply it in order to the shared state in ctx.semantic,
 * whose status decides whether files are marked as refreshing. Files held back gather in the
 * pending set, which is replayed when a build or corpus refresh delivers its index, or sent when a
 * probe of a suspended backend falls due. A changed file is removed from the index before it is
 * sent, so its old entries do not answer searches meanwhile.
 */
#include "context/semantic_index_steps.h"

#include <limits>
#include <thread>
#include <utility>

#include "context/context.h"
#include "parser/languages.h"
#include "semantic_index/build.h"
#include "storage/project_key.h"
#include "support/log.h"

namespace qor::context {
namespace fs = std::filesystem;
namespace si = qor::semantic_index;

namespace {

constexpr std::string_view kTarget = "qor";
// Bounds the timed retries counted per file in RetryState::attempts. A file whose count has
// reached 6 goes to pending instead of onto another timer.
constexpr std::uint64_t kMaxRetriesPerFile = 6;
using State = si::SemanticIndexStatus::State;

// Takes everything waiting without blocking; true when every sender is gone.
template <class T>
bool drain(Receiver<T>& rx, std::vector<T>& out) {
  // Stops at the first result that is not a value: Closed gives true, anything else means nothing
  // more is waiting now. Messages taken before the close stay in out, so one call can return both
  // messages and true.
  while (true) {
    std::optional<T> m;
    const RecvStatus got = rx.try_recv(m);
    if (got != RecvStatus::Value) return got == RecvStatus::Closed;
    out.push_back(std::move(*m));
  }
}

bool is_semantic_source(const fs::path& p) { return parser::is_semantic_source_path(p.string()); }

bool ready(const si::SemanticIndexState& s) { return s.status.is(State::Ready); }

// Sends one request on the slot's sender; false when there is none or the worker is gone.
bool send_request(si::SemanticIndexState& s, si::SemanticRefreshRequest::Kind kind, std::vector<fs::path> paths) {
  // The paths are consumed even when the send fails, so callers that must queue or unmark the
  // files afterwards pass a copy.
  if (!s.refresh_tx) return false;
  return s.refresh_tx->send(si::SemanticRefreshRequest{kind, std::move(paths)});
}

bool send_files(si::SemanticIndexState& s, std::vector<fs::path> paths) {
  return send_request(s, si::SemanticRefreshRequest::Kind::Files, std::move(paths));
}

// Changes the status only. Callers that also want the index or the workers gone drop them
// separately.
void fail(si::SemanticIndexState& s, std::string reason) {
  s.status = si::SemanticIndexStatus::unavailable(std::move(reason));
}

// --- Retry, back-off and suspension of transiently failed refreshes ---

void start_retry_timer(Sender<si::SemanticRefreshRequest> tx, std::vector<fs::path> paths,
                       std::chrono::milliseconds delay) {
  // The thread owns its sender and paths and touches no main-thread state. Its sender keeps the
  // request channel open until the delay has passed and the request is sent. The session is read
  // on the calling thread and set again on the new one, so log lines keep their tag.
  std::thread([tx = std::move(tx), paths = std::move(paths), delay, session = log_ctx::current_session()]() mutable {
    log_ctx::SessionScope scope(session);
    std::this_thread::sleep_for(delay);
    tx.send(si::SemanticRefreshRequest{si::SemanticRefreshRequest::Kind::Files, std::move(paths)});
  }).detach();
}

// The timer shares ownership of the retry state, so the flags it sets stay valid even if the main
// thread lets go of that state during the delay.
void start_probe_timer(std::shared_ptr<si::RetryState> retry, std::chrono::milliseconds delay) {
  std::thread([retry = std::move(retry), delay, session = log_ctx::current_session()] {
    log_ctx::SessionScope scope(session);
    std::this_thread::sleep_for(delay);
    // The order matters: probe_due is raised before probe_armed is released. A failure handled
    // between the two steps sees a probe already due and starts no second timer; in the reverse
    // order it could find both flags clear and arm another.
    retry->probe_due.exchange(true);
    retry->probe_armed.exchange(false);
  }).detach();
}

// Ends the failure streak and lifts a suspension. A timer still asleep is not cancelled: it raises
// probe_due later, and probe_semantic_backend then consumes the flag without sending, because
// suspended is false.
void note_embedding_backend_healthy(si::SemanticIndexState& s) {
  s.retry->consecutive_transient = 0;
  s.retry->probe_due = false;
  if (std::exchange(s.retry->suspended, false)) {
    log::info(kTarget, "{}embedding backend recovered; resuming normal refresh retries", log_ctx::session_prefix());
  }
}

void reset_semantic_retry_attempts(si::SemanticIndexState& s) {
  s.retry->attempts.clear();
  note_embedding_backend_healthy(s);
}

void forget_semantic_retry_attempts(si::SemanticIndexState& s, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) s.retry->attempts.erase(p);
}

void queue_pending(si::SemanticIndexState& s, const std::vector<fs::path>& paths) {
  s.pending.insert(paths.begin(), paths.end());
}

// Gives transiently failed files one of three outcomes: queued while the backend is suspended,
// queued because their retries are used up, or put on a timer for another request. The streak
// counts failed requests, not files, so failures of different files add up.
void handle_transient_refresh_failure(si::SemanticIndexState& s, const std::string& error,
                                      const std::vector<fs::path>& paths) {
  si::RetryState& r = *s.retry;
  const std::uint64_t before = r.consecutive_transient++;
  // The value before is the streak without this failure: 0 and 1 go on to timed retries, and 2,
  // the third failure in a row, suspends. The warning appears only at that change, since later
  // failures find suspended already set.
  if (before >= 2 && !r.suspended) {
    r.suspended = true;
    log::warn(kTarget,
              "{}embedding backend appears down; suspending active retries, will resume on next change or successful "
              "probe",
              log_ctx::session_prefix());
  }
  if (r.suspended) {
    queue_pending(s, paths);
    // The exchange lets one timer run at a time. Failures that arrive while it sleeps find
    // probe_armed set and only add their files to pending.
    if (!r.probe_due && !r.probe_armed.exchange(true)) {
      // Looks at probe_due again because the timer may have raised it and released probe_armed
      // between the two tests above. A probe is then already due, so the claim is given back.
      if (r.probe_due) {
        r.probe_armed = false;
      } else {
        // The probe's delay comes from the largest possible attempt number, not from the count of
        // any file.
        start_probe_timer(s.retry, si::retry_backoff(std::numeric_limits<std::uint64_t>::max()));
      }
    }
    return;
  }
  // A failure without paths has still counted towards the streak and may have suspended the
  // backend; there is just nothing to retry.
  if (paths.empty()) return;
  if (!s.refresh_tx) {
    log::warn(kTarget, "{}semantic refresh worker unavailable; preserving {} transiently failed file(s) for retry",
              log_ctx::session_prefix(), paths.size());
    queue_pending(s, paths);
    return;
  }
  std::vector<fs::path> limited, retry;
  std::uint64_t largest = 0;
  for (const auto& p : paths) {
    // An unseen file starts at 0. Counts 0 to 5 earn a retry and go up by one; at 6 the file is
    // set aside and the count stays there until it is forgotten.
    std::uint64_t& a = r.attempts[p];
    if (a >= kMaxRetriesPerFile) {
      limited.push_back(p);
      continue;
    }
    // The batch shares one timer, so its delay follows the file that has failed most, counted
    // before this attempt: files at 0 and 3 both wait retry_backoff(3).
    largest = std::max(largest, a);
    ++a;
    retry.push_back(p);
  }
  if (!limited.empty()) {
    log::warn(kTarget, "{}semantic refresh retry limit reached for {} file(s); preserving for next watcher/configure refresh",
              log_ctx::session_prefix(), limited.size());
    queue_pending(s, limited);
  }
  if (!retry.empty()) {
    const auto delay = si::retry_backoff(largest);
    log::warn(kTarget, "{}semantic refresh hit a transient backend error ({}); retrying {} file(s) in {}ms",
              log_ctx::session_prefix(), si::strip_transient(error), retry.size(), delay.count());
    start_retry_timer(*s.refresh_tx, std::move(retry), delay);
  }
}

// Sends everything pending as one trial while suspended stays set. An applied delta then lifts the
// suspension, while another transient failure puts the files back in pending and arms the next
// probe.
void probe_semantic_backend(si::SemanticIndexState& s) {
  // The exchange uses up the flag even when nothing is suspended any more, so a leftover timer
  // cannot trigger a probe later.
  if (!s.retry->probe_due.exchange(false) || !s.retry->suspended) return;
  if (s.pending.empty()) return;
  std::vector<fs::path> files(s.pending.begin(), s.pending.end());
  s.pending.clear();
  if (!send_files(s, files)) queue_pending(s, files);
}

// --- Build results ---

// The pending files that are semantic sources, in path order, taken out of the index; the rest are
// dropped.
std::vector<fs::path> take_pending_sources(si::SemanticIndexState& s, si::SemanticIndex& index) {
  // The build may have read these files before they changed, so their entries in the new index
  // cannot be relied on. Removing them here and refreshing the returned files brings them back
  // with current content.
  std::vector<fs::path> out;
  for (const auto& p : std::exchange(s.pending, {})) {
    if (!is_semantic_source(p)) continue;
    index.remove_file(p);
    out.push_back(p);
  }
  return out;
}

// Re-examines the whole corpus on the worker once a build has delivered (an ignore rule changed
// meanwhile).
void start_corpus_refresh_after_build(AppContext& ctx) {
  // Expects the new index to be installed already. If the request cannot be sent, that index stays
  // in place under an unavailable status; too many files drops both the workers and the index.
  si::SemanticIndexState& s = ctx.semantic;
  const auto& root = ctx.project_root();
  if (!root) return;
  const std::uint64_t max_files = ctx.config.semantic.max_files;
  si::SemanticFiles corpus = si::collect_semantic_files(*root, max_files);
  if (corpus.too_many) {
    s.stop_workers();
    s.index.reset();
    fail(s, si::too_many_files_text(max_files));
    return;
  }
  // The stage text must match the one apply_semantic_file_changes compares with, or changes made
  // during the refresh would not be queued. The file count is read here, before the list is moved
  // into the request.
  s.status = si::SemanticIndexStatus::building("refreshing_corpus", corpus.files.size());
  if (!send_request(s, si::SemanticRefreshRequest::Kind::Corpus, std::move(corpus.files))) {
    fail(s, "semantic corpus refresh worker unavailable");
  }
}

void replay_files(si::SemanticIndexState& s, std::vector<fs::path> replay, std::string_view what) {
  if (ready(s)) {
    for (const auto& p : replay) s.mark_refreshing(p);
  }
  // Sends a copy, because the paths are still needed to clear the marks if the worker is gone.
  if (send_files(s, replay)) return;
  log::warn(kTarget, "{}semantic refresh worker unavailable; dropping {} {}", log_ctx::session_prefix(), replay.size(),
            what);
  for (const auto& p : replay) s.unmark_refreshing(p, false);
}

// Every stage the build passes, for following a build from the log (the status shows the last).
void trace_progress(const si::SemanticBuildProgress& p) {
  constexpr std::string_view target = "qor::semantic_index";
  // Checks the level first so that the counts are not formatted when debug logging is off. An
  // absent count prints as a dash.
  if (!log::enabled(log::Level::Debug, target)) return;
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  log::debug(target, "{}semantic index build stage: {} files={} done={} total={}", log_ctx::session_prefix(), p.stage,
             count(p.files), count(p.done), count(p.total));
}

// Clears the waiting files and the requested corpus refresh as well, since both were meant for an
// index that will not arrive.
void build_failed(si::SemanticIndexState& s, std::string error) {
  s.pending.clear();
  s.refresh_after_build = false;
  s.index.reset();
  s.stop_workers();
  fail(s, std::move(error));
}

}  // namespace

void reset_semantic_index(AppContext& ctx) {
  // Must be asked before the reset below, which clears the state that building() reads.
  if (ctx.semantic.building()) {
    log::warn("qor::commands::configure",
              "{}configure called while semantic index build is still in progress; previous build will continue "
              "detached",
              log_ctx::session_prefix());
  }
  ctx.semantic.reset();
}

void start_semantic_index(AppContext& ctx, std::string_view stage) {
  si::SemanticIndexState& s = ctx.semantic;
  const fs::path root = ctx.project_root().value_or(fs::path());
  s.status = si::SemanticIndexStatus::building(std::string(stage));
  auto [build_tx, build_rx] = make_channel<si::SemanticBuildMessage>();
  auto [request_tx, request_rx] = make_channel<si::SemanticRefreshRequest>();
  auto [event_tx, event_rx] = make_channel<si::SemanticRefreshEvent>();
  // The ends kept on the main thread are stored before spawn_build runs, so they are in place
  // before the first message can arrive.
  s.build_rx.emplace(std::move(build_rx));
  s.refresh_tx.emplace(std::move(request_tx));
  s.refresh_rx.emplace(std::move(event_rx));
  s.worker = std::make_shared<si::WorkerSlot>();

  si::BuildInputs in;
  // The result sender takes over the last local build sender. If one stayed on the main thread,
  // the channel would not close when the build thread ends, and the disconnect check in
  // collect_semantic_index_results would not fire.
  in.progress_tx = build_tx;
  in.result_tx = std::move(build_tx);
  in.semantic = ctx.config.semantic;
  in.no_write = ctx.project.worktree_bridge;
  in.storage_dir = ctx.config.storage_dir;
  in.project_key = storage::project_cache_key(root);
  in.root = root;
  in.max_files = ctx.config.semantic.max_files;
  in.session = log_ctx::current_session();
  in.request_rx = std::move(request_rx);
  in.event_tx = std::move(event_tx);
  in.worker_slot = s.worker;
  si::spawn_build(std::move(in));
}

bool collect_semantic_index_results(AppContext& ctx) {
  si::SemanticIndexState& s = ctx.semantic;
  // The receiver exists only until the build's final message has been handled, so later ticks end
  // here.
  if (!s.build_rx) return false;
  std::vector<si::SemanticBuildMessage> messages;
  const bool disconnected = drain(*s.build_rx, messages);
  if (messages.empty() && !disconnected) return false;

  bool complete = false;
  bool after_build = false;
  std::vector<fs::path> replay;
  for (auto& m : messages) {
    if (auto* p = std::get_if<si::SemanticBuildProgress>(&m)) {
      trace_progress(*p);
      s.status = si::SemanticIndexStatus::building(std::move(p->stage), p->files, p->done, p->total);
    } else if (auto* r = std::get_if<si::BuildReady>(&m)) {
      reset_semantic_retry_attempts(s);
      auto index = std::make_shared<si::SemanticIndex>(std::move(r->index));
      // Works on the new index before it is installed, so files that changed during the build do
      // not show up with outdated entries.
      replay = take_pending_sources(s, *index);
      after_build = std::exchange(s.refresh_after_build, false);
      s.index = std::move(index);
      s.reset_refreshing();
      complete = true;
    } else if (auto* f = std::get_if<si::BuildFailed>(&m)) {
      build_failed(s, std::move(f->error));
      complete = true;
    }
  }
  // A build thread that ended without a final message would otherwise leave the status at
  // building. A close that follows a ready or failed message is the normal end.
  if (disconnected && !complete) {
    build_failed(s, "semantic index build worker disconnected before reporting completion");
    complete = true;
  }
  if (complete) s.build_rx.reset();
  // The corpus request lists the files afresh and so takes the place of the replay, which is sent
  // only when no corpus refresh was asked for.
  if (after_build) {
    start_corpus_refresh_after_build(ctx);
  } else if (!replay.empty()) {
    replay_files(s, std::move(replay), "replayed file(s)");
  }
  return true;
}

bool refresh_semantic_corpus(AppContext& ctx) {
  si::SemanticIndexState& s = ctx.semantic;
  if (!s.refresh_rx) return false;
  std::vector<si::SemanticRefreshEvent> events;
  const bool disconnected = drain(*s.refresh_rx, events);
  // A quiet tick still probes; without this a suspended backend that produces no events would not
  // be tried again.
  if (events.empty() && !disconnected) {
    probe_semantic_backend(s);
    return false;
  }

  bool changed = false;
  std::vector<fs::path> corpus_replay;
  for (auto& e : events) {
    if (auto* started = std::get_if<si::RefreshStarted>(&e)) {
      if (!ready(s)) continue;
      for (const auto& p : started->paths) s.start_refreshing(p);
      changed = true;
    } else if (auto* applied = std::get_if<si::RefreshApplied>(&e)) {
      const si::RefreshDelta& delta = applied->delta;
      // The delta is applied whenever an index exists, whatever the status; only the marks below
      // depend on Ready.
      if (s.index) {
        si::SemanticIndex& index = s.edit_index();
        si::apply_delta(index, delta);
        // The dimension follows the vectors received: a first entry with 768 values sets it to
        // 768, and a delta that only removes files leaves it as it was.
        if (!delta.entries.empty()) index.dimension = static_cast<std::uint32_t>(delta.entries.front().vector.size());
      }
      // The list of removed files serves as the set of files this delta has settled: their retry
      // counts, pending entries and marks are all cleared through it.
      forget_semantic_retry_attempts(s, delta.removed_files);
      for (const auto& p : delta.removed_files) s.pending.erase(p);
      note_embedding_backend_healthy(s);
      if (ready(s)) {
        for (const auto& p : delta.removed_files) s.unmark_refreshing(p, true);
        changed = true;
      }
    } else if (auto* corpus = std::get_if<si::CorpusRefreshed>(&e)) {
      reset_semantic_retry_attempts(s);
      const si::RefreshSummary& sum = corpus->summary;
      if (sum.changed != 0 || sum.added != 0 || sum.deleted != 0) {
        log::info(kTarget, "{}semantic corpus refresh completed: {} changed, {} new, {} deleted, {} total processed",
                  log_ctx::session_prefix(), sum.changed, sum.added, sum.deleted, sum.total_processed);
      }
      auto index = std::make_shared<si::SemanticIndex>(std::move(corpus->index));
      corpus_replay.clear();
      for (const auto& p : std::exchange(s.pending, {})) {
        if (!is_semantic_source(p)) continue;
        index->remove_file(p);
        // A waiting file that is now ignored has just been taken out of the index and is not sent
        // again, so it stays out.
        if (!ctx.is_ignored_path(p)) corpus_replay.push_back(p);
      }
      s.index = std::move(index);
      s.reset_refreshing();
      changed = true;
    } else if (auto* failed = std::get_if<si::RefreshFailed>(&e)) {
      // The marks stay and changed is not set, because these files still wait for a retry or a
      // probe.
      if (si::is_transient(failed->error)) {
        handle_transient_refresh_failure(s, failed->error, failed->paths);
        continue;
      }
      log::warn(kTarget, "{}semantic refresh failed: {}", log_ctx::session_prefix(), failed->error);
      // A permanent error ends the streak and the files' retry counts but does not lift a
      // suspension, which takes an applied delta or a delivered index.
      s.retry->consecutive_transient = 0;
      forget_semantic_retry_attempts(s, failed->paths);
      if (ready(s)) {
        for (const auto& p : failed->paths) s.unmark_refreshing(p, true);
        changed = true;
      }
    } else if (auto* cf = std::get_if<si::CorpusFailed>(&e)) {
      if (si::is_transient(cf->error)) {
        const std::string cleaned = si::strip_transient(cf->error);
        // A transient failure costs nothing that is already built: an existing index is kept, and
        // only without one does the status become unavailable.
        if (s.index) {
          log::warn(kTarget, "{}semantic corpus refresh hit a transient backend error ({}); keeping the existing index",
                    log_ctx::session_prefix(), cleaned);
          s.reset_refreshing();
        } else {
          log::warn(kTarget, "{}semantic corpus refresh failed: {}", log_ctx::session_prefix(), cleaned);
          fail(s, cleaned);
        }
      } else {
        log::warn(kTarget, "{}semantic corpus refresh failed: {}", log_ctx::session_prefix(), cf->error);
        s.pending.clear();
        s.index.reset();
        fail(s, cf->error);
      }
      changed = true;
    }
  }
  if (disconnected) {
    s.stop_workers();
    if (ready(s)) {
      // Walks a copy, since unmarking a file can change the status list itself.
      const std::vector<std::string> listed = s.status.refreshing;
      for (const auto& p : listed) s.unmark_refreshing(p, false);
      if (!listed.empty()) changed = true;
    }
    if (!events.empty()) changed = true;
  }
  // Sent only after all events are applied, so the Ready test reflects the last of them.
  if (!corpus_replay.empty()) {
    const std::size_t n = corpus_replay.size();
    if (ready(s)) {
      for (const auto& p : corpus_replay) s.mark_refreshing(p);
    }
    if (!send_files(s, corpus_replay)) {
      log::warn(kTarget, "{}semantic refresh worker unavailable; dropping {} replayed corpus file(s)",
                log_ctx::session_prefix(), n);
      for (const auto& p : corpus_replay) s.unmark_refreshing(p, false);
      probe_semantic_backend(s);
      return true;
    }
  }
  // Probing comes last, so a recovery seen in this tick has already lifted the suspension and
  // withdrawn the probe.
  probe_semantic_backend(s);
  return changed;
}

bool apply_semantic_file_changes(AppContext& ctx, const std::vector<fs::path>& changed) {
  si::SemanticIndexState& s = ctx.semantic;
  std::vector<fs::path> sources;
  for (const auto& p : changed) {
    if (is_semantic_source(p)) sources.push_back(p);
  }
  if (sources.empty()) return false;
  const bool corpus_running = s.status.is(State::Building) && s.status.stage == "refreshing_corpus";
  // Queued files are replayed when the running work delivers. If an index exists already, they are
  // removed from it below as well.
  if (s.building() || corpus_running) queue_pending(s, sources);
  if (!s.index) return false;
  si::SemanticIndex& index = s.edit_index();
  for (const auto& p : sources) index.remove_file(p);
  // Outside Ready the files have only been removed, and queued if work was running; nothing is
  // sent.
  if (!ready(s)) return false;
  for (const auto& p : sources) s.mark_refreshing(p);
  if (!send_files(s, sources)) {
    log::warn(kTarget, "{}semantic refresh worker unavailable; dropping {} refreshing file(s)", log_ctx::session_prefix(),
              sources.size());
    for (const auto& p : sources) s.unmark_refreshing(p, false);
  }
  return true;
}

bool refresh_semantic_on_ignore_change(AppContext& ctx, const fs::path& root) {
  if (!ctx.config.semantic_search) return false;
  si::SemanticIndexState& s = ctx.semantic;
  const std::uint64_t max_files = ctx.config.semantic.max_files;
  // The corpus is collected before the sender is checked, so exceeding the limit stops the workers
  // and drops the index even when no request could go out.
  si::SemanticFiles corpus = si::collect_semantic_files(root, max_files);
  if (corpus.too_many) {
    s.stop_workers();
    s.index.reset();
    fail(s, si::too_many_files_text(max_files));
    return true;
  }
  if (s.refresh_tx) {
    s.status = si::SemanticIndexStatus::building("refreshing_corpus", corpus.files.size());
    if (!send_request(s, si::SemanticRefreshRequest::Kind::Corpus, std::move(corpus.files))) {
      fail(s, "semantic corpus refresh worker unavailable: sending on a closed channel");
    }
    return true;
  }
  if (s.building()) s.refresh_after_build = true;
  return false;
}

}  // namespace qor::context
