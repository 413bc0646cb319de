// The semantic build thread and the corpus refresh worker.
//
// The build thread loads semantic.bin when it was made with the running embedding configuration
// and brings it up to date, or embeds every chunk of the project and writes the file. It reports
// each stage, then the index or the failure, over the build channel. A failure of the backend that
// may pass ("[transient] ") is waited out and the attempt starts again; vectors embedded by an
// earlier attempt of the same thread are kept, so a rate-limited endpoint is not paid twice. A
// build nobody receives any more (a later configure replaced its channel) gives up at its next
// transient failure instead of polling the backend forever. After a success the thread hands its
// model and a copy of the index to a new corpus refresh worker.
//
// The worker owns its copy of the index and the model. It merges bursts of changed files (a 250 ms
// window that moves with every request, closed early at 50 paths), refreshes them, and sends the
// main thread deltas, or a whole copy after a refresh of the corpus. It never writes semantic.bin.
//
// Threading: each thread owns everything it was given; they meet the main thread only through the
// channels and the worker slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "embedding/embedding_model.h"
#include "semantic_index/state.h"
#include "support/log_ctx.h"

namespace qor::semantic_index {

// The project's semantic source files in walk order: the project walk with hidden entries included,
// links not followed, the heavy directories skipped, gitignore rules and ".qorignore". The one
// corpus of the build, its load-time refresh and the ignore-rule refresh.
struct SemanticFiles {
  std::vector<std::filesystem::path> files;
  bool too_many = false;  // then files is empty and `found` is max_files + 1
  std::size_t found = 0;
};
SemanticFiles collect_semantic_files(const std::filesystem::path& root, std::uint64_t max_files);

// "too many files (>{}) for semantic indexing (max {})"
std::string too_many_files_text(std::uint64_t max_files);

// The embedding seam of the refresh, bound to a model: its vectors checked against the batch.
EmbedBatch embed_batch(embedding::EmbeddingModel& model);

struct BuildInputs {
  Sender<SemanticBuildMessage> progress_tx;
  Sender<SemanticBuildMessage> result_tx;
  config::SemanticConfig semantic;
  bool no_write = false;
  std::optional<std::filesystem::path> storage_dir;
  std::string project_key;
  std::filesystem::path root;
  std::uint64_t max_files = 0;
  log_ctx::Tag session;
  // Handed on to the worker a successful build starts.
  Receiver<SemanticRefreshRequest> request_rx;
  Sender<SemanticRefreshEvent> event_tx;
  std::shared_ptr<WorkerSlot> worker_slot;
};

// The thread body: attempts until success or a final failure; reports only through messages.
void build_with_retry(BuildInputs in);

// Starts the build thread, detached.
void spawn_build(BuildInputs in);

struct WorkerState {
  embedding::EmbeddingModel model;
  SemanticIndex index;
  std::filesystem::path root;
  std::uint64_t max_files = 0;
  std::uint64_t max_batch_size = 1;
  log_ctx::Tag session;
  Receiver<SemanticRefreshRequest> requests;
  Sender<SemanticRefreshEvent> events;
};

// The worker's thread body: ends when the request channel closes or nobody receives its events.
void corpus_refresh_worker(WorkerState state);

}  // namespace qor::semantic_index
