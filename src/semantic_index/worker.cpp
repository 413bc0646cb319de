/*
 * Runs the refresh worker's loop, which turns requests from the main thread into index updates and
 * reports each outcome as an event. The worker updates its own index in WorkerState, while the
 * main thread follows through the deltas or whole indexes it is sent. Corpus requests run at once;
 * file requests are first gathered into a batch. The loop ends when the request channel closes or
 * an event can no longer be delivered.
 */
#include <algorithm>
#include <chrono>

#include "semantic_index/build.h"
#include "support/log.h"

namespace qor::semantic_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
// Counts paths before duplicates are removed and is checked only between requests, so a batch can
// exceed it: 49 paths followed by a request with 10 gives 59.
constexpr std::size_t kBatchCloseAt = 50;
constexpr auto kCoalesceWindow = std::chrono::milliseconds(250);

// Sorting comes first because std::unique removes only neighbouring duplicates.
void sort_unique(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

bool any_change(const RefreshSummary& s) { return s.changed != 0 || s.added != 0 || s.deleted != 0; }

// Refreshes one batch of changed files; false when the main thread no longer listens.
bool refresh_files(WorkerState& st, std::vector<fs::path> paths) {
  sort_unique(paths);
  if (paths.empty()) return true;
  // Sent before the slow work so the main thread can mark the files. The paths are copied here
  // because the refresh and the failure event still need them.
  if (!st.events.send(RefreshStarted{paths})) return false;
  auto delta = refresh_invalidated(st.index, st.root, paths, embed_batch(st.model), st.max_batch_size, st.max_files);
  if (!delta) {
    log::warn(kTarget, "semantic refresh failed for {} file(s): {}", paths.size(), delta.error());
    // A failed refresh is reported as an event and the worker carries on; only a failed send ends
    // it.
    return st.events.send(RefreshFailed{std::move(paths), delta.error()});
  }
  // Refers into the delta, so it must not be used after the move in the return below.
  const RefreshSummary& s = delta->summary;
  if (any_change(s)) {
    log::info(kTarget, "semantic refresh: {} changed, {} new, {} deleted, {} total processed", s.changed, s.added,
              s.deleted, s.total_processed);
  }
  return st.events.send(RefreshApplied{std::move(*delta)});
}

bool refresh_corpus(WorkerState& st, std::vector<fs::path> paths) {
  sort_unique(paths);
  // The limit is checked after duplicates are gone, and exactly max_files paths are still
  // accepted.
  if (paths.size() > st.max_files) return st.events.send(CorpusFailed{too_many_files_text(st.max_files)});
  auto summary = refresh_incremental(st.index, st.root, paths, embed_batch(st.model), st.max_batch_size);
  if (!summary) {
    log::warn(kTarget, "semantic corpus refresh failed: {}", summary.error());
    return st.events.send(CorpusFailed{summary.error()});
  }
  const RefreshSummary& s = *summary;
  if (any_change(s)) {
    log::info(kTarget, "semantic corpus refresh: {} changed, {} new, {} deleted, {} total processed", s.changed,
              s.added, s.deleted, s.total_processed);
  }
  // The index is passed without a move because the worker needs its own for the next request.
  return st.events.send(CorpusRefreshed{st.index, s});
}

}  // namespace

void corpus_refresh_worker(WorkerState st) {
  log_ctx::SessionScope scope(st.session);
  std::optional<SemanticRefreshRequest> next;
  while (true) {
    if (!next) {
      next = st.requests.recv();
      if (!next) return;  // the main thread dropped its sender
    }
    SemanticRefreshRequest request = std::move(*next);
    // Moving the request out leaves the optional engaged, so without this reset the next round
    // would handle an emptied request again.
    next.reset();
    if (request.kind == SemanticRefreshRequest::Kind::Corpus) {
      if (!refresh_corpus(st, std::move(request.paths))) return;
      continue;
    }
    // A burst of saves costs one refresh: collect until the window passes without a request or the
    // batch is large enough to be worth starting at once.
    std::vector<fs::path> batch = std::move(request.paths);
    auto deadline = std::chrono::steady_clock::now() + kCoalesceWindow;
    bool corpus_came = false;
    while (batch.size() < kBatchCloseAt) {
      std::optional<SemanticRefreshRequest> more;
      const RecvStatus got = st.requests.recv_until(deadline, more);
      if (got == RecvStatus::Closed) return;
      if (got == RecvStatus::Timeout) break;
      if (more->kind == SemanticRefreshRequest::Kind::Corpus) {
        // The corpus refresh covers every file of the batch.
        next = std::move(more);
        // The inner loop cannot continue the outer one directly, so this flag does it; the batch
        // is dropped and `next` is handled in the following round.
        corpus_came = true;
        break;
      }
      batch.insert(batch.end(), std::make_move_iterator(more->paths.begin()),
                   std::make_move_iterator(more->paths.end()));
      // Each request restarts the window. With requests at 0, 200 and 400 ms the batch starts at
      // about 650 ms, unless it reaches its size limit first.
      deadline = std::chrono::steady_clock::now() + kCoalesceWindow;
    }
    if (corpus_came) continue;
    if (!refresh_files(st, std::move(batch))) return;
  }
}

}  // namespace qor::semantic_index
