/*
 * Moves the semantic index through its life on the main thread, with SemanticIndexState as the
 * object the entry points share. start_build creates the channels and hands their far ends to the
 * build; collect_build_results installs the index it delivers, and refresh_corpus applies what the
 * refresh worker reports. Source files edited while a build or a corpus refresh runs wait in the
 * pending set; when the new index arrives they are taken out of it and sent to the worker. Both
 * collecting steps drain only what is already waiting, so they have to be called repeatedly for
 * results to show up.
 */
#include "semantic_index/steps.h"

#include <utility>

#include "ignore/project_rules.h"
#include "parser/languages.h"
#include "storage/project_key.h"
#include "semantic_index/build.h"
#include "semantic_index/retry.h"
#include "support/log.h"
#include "support/log_ctx.h"

namespace qor::semantic_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor";
using State = SemanticIndexStatus::State;

// Takes everything waiting without blocking; true when every sender is gone.
template <class T>
bool drain(Receiver<T>& rx, std::vector<T>& out) {
  while (true) {
    std::optional<T> m;
    const RecvStatus got = rx.try_recv(m);
    // Any status other than Value ends the loop, but only Closed is reported. Messages received
    // before the close are already in `out`, so a caller has to process them even when this
    // returns true.
    if (got != RecvStatus::Value) return got == RecvStatus::Closed;
    out.push_back(std::move(*m));
  }
}

bool is_semantic_source(const fs::path& p) { return parser::is_semantic_source_path(p.string()); }

bool ready(const SemanticIndexState& s) { return s.status.is(State::Ready); }

void fail(SemanticIndexState& s, std::string reason) { s.status = SemanticIndexStatus::unavailable(std::move(reason)); }

// --- Build results ---

// The pending files that are semantic sources, in path order, taken out of the index; the rest are
// dropped.
std::vector<fs::path> take_pending_sources(SemanticIndexState& s, SemanticIndex& index) {
  std::vector<fs::path> out;
  for (const auto& p : std::exchange(s.pending, {})) {
    if (!is_semantic_source(p)) continue;
    // The build may have read the file before the edit, so its entries are removed rather than
    // searched while the replay is under way.
    index.remove_file(p);
    out.push_back(p);
  }
  return out;
}

// Hands the worker the whole corpus of `root` to re-examine; false when the project has too many
// files (the index is then dropped and the status says why).
bool send_corpus(SemanticIndexState& s, const module::Env& env, const fs::path& root, std::string_view unavailable) {
  const std::uint64_t max_files = env.config.semantic.max_files;
  SemanticFiles corpus = collect_semantic_files(root, max_files);
  if (corpus.too_many) {
    // Over the limit nothing is kept: the workers stop and the index goes, so a search cannot read
    // an index that no longer follows the project.
    s.stop_workers();
    s.index.reset();
    fail(s, too_many_files_text(max_files));
    return false;
  }
  // apply_file_changes compares the stage with this exact string to decide whether to queue edits,
  // so both places must change together. The file count is read here because the next statement
  // moves the list away.
  s.status = SemanticIndexStatus::building("refreshing_corpus", corpus.files.size());
  // The status is set to building before the send so that a failed send can overwrite it with
  // unavailable. The result is still true then; false is kept for the file limit.
  if (!send_request(s, SemanticRefreshRequest::Kind::Corpus, std::move(corpus.files))) fail(s, std::string(unavailable));
  return true;
}

// Re-examines the whole corpus on the worker once a build has delivered (an ignore rule changed
// meanwhile).
void start_corpus_refresh_after_build(SemanticIndexState& s, const module::Env& env) {
  if (!env.project.root) return;
  send_corpus(s, env, *env.project.root, "semantic corpus refresh worker unavailable");
}

// Files are marked before the send and unmarked if it fails, so none stays listed for work the
// worker never received. Throughout these steps unmark_refreshing gets true when the worker has
// answered for a file, and false when the file could not be sent or the worker is gone.
void replay_files(SemanticIndexState& s, std::vector<fs::path> replay, std::string_view what) {
  if (ready(s)) {
    for (const auto& p : replay) s.mark_refreshing(p);
  }
  if (send_files(s, replay)) return;
  log::warn(kTarget, "semantic refresh worker unavailable; dropping {} {}", replay.size(), what);
  for (const auto& p : replay) s.unmark_refreshing(p, false);
}

// Every stage the build passes, for following a build from the log (the status shows the last).
void trace_progress(const SemanticBuildProgress& p) {
  constexpr std::string_view target = "qor::semantic_index";
  // Leaves before the counts are turned into strings, so a build costs no formatting when debug
  // logging is off.
  if (!log::enabled(log::Level::Debug, target)) return;
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  log::debug(target, "semantic index build stage: {} files={} done={} total={}", p.stage, count(p.files), count(p.done),
             count(p.total));
}

// Clears the queued edits and the refresh flag along with the index, because start_build does not
// clear them and they would otherwise carry over into the next build.
void build_failed(SemanticIndexState& s, std::string error) {
  s.pending.clear();
  s.refresh_after_build = false;
  s.index.reset();
  s.stop_workers();
  fail(s, std::move(error));
}

// --- The refresh worker's events ---

// What one drain of the worker's events did to the slot.
struct RefreshRound {
  // Becomes the return value of refresh_corpus, so a handler must set it whenever it alters what
  // the status shows.
  bool changed = false;
  std::vector<fs::path> corpus_replay;  // changed during a corpus refresh: sent again after it
};

void on_started(SemanticIndexState& s, const RefreshStarted& started, RefreshRound& round) {
  // Outside Ready, for example while a corpus refresh has the status at Building, per-file marks
  // are not kept, so the event is ignored.
  if (!ready(s)) return;
  for (const auto& p : started.paths) s.start_refreshing(p);
  round.changed = true;
}

void on_applied(SemanticIndexState& s, const RefreshApplied& applied, RefreshRound& round) {
  const RefreshDelta& delta = applied.delta;
  if (s.index) {
    SemanticIndex& index = s.edit_index();
    apply_delta(index, delta);
    // Takes the vector length from the first new entry. A delta that only removes files has no
    // entries and leaves the dimension as it was.
    if (!delta.entries.empty()) index.dimension = static_cast<std::uint32_t>(delta.entries.front().vector.size());
  }
  // removed_files is the list of files this delta settles: their retry counts, their pending
  // entries and, when Ready, their refreshing marks are all cleared by it.
  forget_retry_attempts(s, delta.removed_files);
  for (const auto& p : delta.removed_files) s.pending.erase(p);
  note_backend_healthy(s);
  if (ready(s)) {
    for (const auto& p : delta.removed_files) s.unmark_refreshing(p, true);
    round.changed = true;
  }
}

// Replaces the whole index instead of patching it. Edits queued during the refresh are taken out
// of the new index before it is installed, so s.index never shows their outdated entries.
void on_corpus_refreshed(SemanticIndexState& s, const module::Env& env, CorpusRefreshed& corpus, RefreshRound& round) {
  reset_retry_attempts(s);
  const RefreshSummary& sum = corpus.summary;
  if (sum.changed != 0 || sum.added != 0 || sum.deleted != 0) {
    log::info(kTarget, "semantic corpus refresh completed: {} changed, {} new, {} deleted, {} total processed",
              sum.changed, sum.added, sum.deleted, sum.total_processed);
  }
  auto index = std::make_shared<SemanticIndex>(std::move(corpus.index));
  round.corpus_replay.clear();
  for (const auto& p : std::exchange(s.pending, {})) {
    if (!is_semantic_source(p)) continue;
    index->remove_file(p);
    // A file that is ignored by now is still removed from the index above, but it is not sent
    // again, which would bring it back.
    if (!env.ignore.is_ignored(p)) round.corpus_replay.push_back(p);
  }
  s.index = std::move(index);
  s.reset_refreshing();
  round.changed = true;
}

void on_refresh_failed(SemanticIndexState& s, const RefreshFailed& failed, RefreshRound& round) {
  if (is_transient(failed.error)) {
    // Transient errors go to the retry code, and this handler neither clears the files' marks nor
    // reports a change for them.
    handle_transient_failure(s, failed.error, failed.paths);
    return;
  }
  log::warn(kTarget, "semantic refresh failed: {}", failed.error);
  // An error of another kind ends the run of consecutive transient failures, so the count starts
  // again from zero.
  s.retry->consecutive_transient = 0;
  forget_retry_attempts(s, failed.paths);
  if (ready(s)) {
    for (const auto& p : failed.paths) s.unmark_refreshing(p, true);
    round.changed = true;
  }
}

// A transient failure keeps the index the search reads; any other loses it.
void on_corpus_failed(SemanticIndexState& s, const CorpusFailed& cf, RefreshRound& round) {
  if (is_transient(cf.error)) {
    const std::string cleaned = strip_transient(cf.error);
    if (s.index) {
      log::warn(kTarget, "semantic corpus refresh hit a transient backend error ({}); keeping the existing index",
                cleaned);
      s.reset_refreshing();
    } else {
      log::warn(kTarget, "semantic corpus refresh failed: {}", cleaned);
      // With no earlier index to fall back on, even a transient error makes the search
      // unavailable; the status shows the text without its transient marker.
      fail(s, cleaned);
    }
  } else {
    log::warn(kTarget, "semantic corpus refresh failed: {}", cf.error);
    // With the index dropped there is nothing left to replay the queued edits onto.
    s.pending.clear();
    s.index.reset();
    fail(s, cf.error);
  }
  round.changed = true;
}

// The worker is gone: nothing it was handed will come back, so nothing stays listed as refreshing.
void on_worker_gone(SemanticIndexState& s, bool had_events, RefreshRound& round) {
  s.stop_workers();
  if (ready(s)) {
    // Works on a copy, since unmarking a file may alter the list in the status while the loop runs
    // over it.
    const std::vector<std::string> listed = s.status.refreshing;
    for (const auto& p : listed) s.unmark_refreshing(p, false);
    if (!listed.empty()) round.changed = true;
  }
  // Events taken in the same drain count as a change even if their handlers did not set the flag.
  if (had_events) round.changed = true;
}

// Sends the files that changed during a corpus refresh; false when the worker is gone (they are
// then dropped and logged).
bool replay_after_corpus(SemanticIndexState& s, std::vector<fs::path> replay) {
  const std::size_t n = replay.size();
  if (ready(s)) {
    for (const auto& p : replay) s.mark_refreshing(p);
  }
  if (send_files(s, replay)) return true;
  log::warn(kTarget, "semantic refresh worker unavailable; dropping {} replayed corpus file(s)", n);
  for (const auto& p : replay) s.unmark_refreshing(p, false);
  return false;
}

}  // namespace

void reset_for_configure(SemanticIndexState& s) {
  // A running build only causes the warning; the state is reset either way.
  if (s.building()) {
    log::warn("qor::commands::configure",
              "configure called while semantic index build is still in progress; previous build will continue "
              "detached");
  }
  s.reset();
}

// Sets up three channels: build messages and refresh events flow to this thread, refresh requests
// flow away from it. The near ends are stored in the state before spawn_build runs, so files can
// be sent to the worker from then on.
void start_build(SemanticIndexState& s, const module::Env& env, std::string_view stage) {
  const fs::path root = env.project.root.value_or(fs::path());
  s.status = SemanticIndexStatus::building(std::string(stage));
  auto [build_tx, build_rx] = make_channel<SemanticBuildMessage>();
  auto [request_tx, request_rx] = make_channel<SemanticRefreshRequest>();
  auto [event_tx, event_rx] = make_channel<SemanticRefreshEvent>();
  s.build_rx.emplace(std::move(build_rx));
  s.refresh_tx.emplace(std::move(request_tx));
  s.refresh_rx.emplace(std::move(event_rx));
  s.worker = std::make_shared<WorkerSlot>();

  BuildInputs in;
  // The sender is copied for progress first and moved for the result second; in the other order
  // the copy would come from a moved-from sender.
  in.progress_tx = build_tx;
  in.result_tx = std::move(build_tx);
  in.semantic = env.config.semantic;
  in.no_write = env.project.worktree_bridge;
  in.storage_dir = env.config.storage_dir;
  in.project_key = storage::project_cache_key(root);
  in.root = root;
  in.max_files = env.config.semantic.max_files;
  // Captured on the calling thread and passed along, so that work on other threads can log under
  // the same session.
  in.session = log_ctx::current_session();
  in.request_rx = std::move(request_rx);
  in.event_tx = std::move(event_tx);
  // The slot is shared: the state keeps one reference and the build gets the other.
  in.worker_slot = s.worker;
  spawn_build(std::move(in));
}

bool collect_build_results(SemanticIndexState& s, const module::Env& env) {
  // The receiver is dropped once a build has finished, so later calls end here until start_build
  // makes a new one.
  if (!s.build_rx) return false;
  std::vector<SemanticBuildMessage> messages;
  const bool disconnected = drain(*s.build_rx, messages);
  if (messages.empty() && !disconnected) return false;

  bool complete = false;
  bool after_build = false;
  std::vector<fs::path> replay;
  for (auto& m : messages) {
    if (auto* p = std::get_if<SemanticBuildProgress>(&m)) {
      trace_progress(*p);
      // Each progress message overwrites the one before. If three stages arrive in one drain, the
      // status ends on the third and only the debug log shows the other two.
      s.status = SemanticIndexStatus::building(std::move(p->stage), p->files, p->done, p->total);
    } else if (auto* r = std::get_if<BuildReady>(&m)) {
      reset_retry_attempts(s);
      auto index = std::make_shared<SemanticIndex>(std::move(r->index));
      // The queued edits are taken out while the index is still local, before it is installed for
      // searching.
      replay = take_pending_sources(s, *index);
      after_build = std::exchange(s.refresh_after_build, false);
      s.index = std::move(index);
      s.reset_refreshing();
      complete = true;
    } else if (auto* f = std::get_if<BuildFailed>(&m)) {
      build_failed(s, std::move(f->error));
      complete = true;
    }
  }
  // A closed channel is normal after a final message. Without one the build thread ended early,
  // and this turns that into a failure so the status does not stay at Building forever.
  if (disconnected && !complete) {
    build_failed(s, "semantic index build worker disconnected before reporting completion");
    complete = true;
  }
  if (complete) s.build_rx.reset();
  // A corpus refresh re-examines every semantic source, the replayed files included, so the
  // separate replay is sent only when no such refresh is due.
  if (after_build) {
    start_corpus_refresh_after_build(s, env);
  } else if (!replay.empty()) {
    replay_files(s, std::move(replay), "replayed file(s)");
  }
  return true;
}

bool refresh_corpus(SemanticIndexState& s, const module::Env& env) {
  if (!s.refresh_rx) return false;
  std::vector<SemanticRefreshEvent> events;
  const bool disconnected = drain(*s.refresh_rx, events);
  if (events.empty() && !disconnected) {
    // The probe also runs when no event arrived; a suspended backend may produce none, and then
    // nothing else here would wake it.
    probe_backend(s);
    return false;
  }
  RefreshRound round;
  for (auto& e : events) {
    if (auto* started = std::get_if<RefreshStarted>(&e)) {
      on_started(s, *started, round);
    } else if (auto* applied = std::get_if<RefreshApplied>(&e)) {
      on_applied(s, *applied, round);
    } else if (auto* corpus = std::get_if<CorpusRefreshed>(&e)) {
      on_corpus_refreshed(s, env, *corpus, round);
    } else if (auto* failed = std::get_if<RefreshFailed>(&e)) {
      on_refresh_failed(s, *failed, round);
    } else if (auto* cf = std::get_if<CorpusFailed>(&e)) {
      on_corpus_failed(s, *cf, round);
    }
  }
  // Handled after the loop, so results the worker delivered before it ended are still applied.
  if (disconnected) on_worker_gone(s, !events.empty(), round);
  // The replay waits until every event of the drain is handled, because only then are the new
  // index and its status in place.
  if (!round.corpus_replay.empty() && !replay_after_corpus(s, std::move(round.corpus_replay))) {
    probe_backend(s);
    return true;
  }
  probe_backend(s);
  return round.changed;
}

bool apply_file_changes(SemanticIndexState& s, const std::vector<fs::path>& changed) {
  std::vector<fs::path> sources;
  for (const auto& p : changed) {
    if (is_semantic_source(p)) sources.push_back(p);
  }
  if (sources.empty()) return false;
  const bool corpus_running = s.status.is(State::Building) && s.status.stage == "refreshing_corpus";
  if (s.building() || corpus_running) queue_pending(s, sources);
  if (!s.index) return false;
  SemanticIndex& index = s.edit_index();
  // Old entries are removed whenever an index exists, even during a corpus refresh, so a search
  // does not return text from before the edit. Outside Ready the function stops after this, and
  // queued files are sent later by the replay.
  for (const auto& p : sources) index.remove_file(p);
  if (!ready(s)) return false;
  for (const auto& p : sources) s.mark_refreshing(p);
  if (!send_files(s, sources)) {
    log::warn(kTarget, "semantic refresh worker unavailable; dropping {} refreshing file(s)", sources.size());
    for (const auto& p : sources) s.unmark_refreshing(p, false);
  }
  // True even when the send failed, since the index has already lost the files' entries.
  return true;
}

bool refresh_on_ignore_change(SemanticIndexState& s, const module::Env& env, const fs::path& root) {
  if (!env.config.semantic_search) return false;
  if (s.refresh_tx) {
    // send_corpus changes the status on each of its paths, so its result is not needed here.
    send_corpus(s, env, root, "semantic corpus refresh worker unavailable: sending on a closed channel");
    return true;
  }
  const std::uint64_t max_files = env.config.semantic.max_files;
  // Without a sender the collected list itself goes unused; only the limit matters, because an
  // ignore change can push the project over it.
  if (collect_semantic_files(root, max_files).too_many) {
    s.stop_workers();
    s.index.reset();
    fail(s, too_many_files_text(max_files));
    return true;
  }
  if (s.building()) s.refresh_after_build = true;
  return false;
}

}  // namespace qor::semantic_index
