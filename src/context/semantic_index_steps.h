// The semantic index's part of configure, of the idle tick and of the file-change handling: the
// main thread's side of the build thread and the corpus refresh worker (semantic_index/build.h).
// It starts the build, installs what the build delivers, applies the worker's deltas, sends the
// worker the files that changed, and retries refreshes that failed while the embedding backend was
// unavailable, with a back-off, a per-file limit and a suspension while the backend seems down.
//
// Threading: main thread only. Back-off delays run on short-lived timer threads that only send a
// request or set a flag; the tick itself never blocks.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qor::context {

class AppContext;

// Forgets the previous project's semantic state; a build still running goes on detached.
void reset_semantic_index(AppContext& ctx);

// Starts the build thread for the configured root with the given first stage ("initial" or
// "fingerprint_change"); the status becomes Building.
void start_semantic_index(AppContext& ctx, std::string_view stage);

// Tick step: takes the build thread's progress and final message. True when the status changed.
bool collect_semantic_index_results(AppContext& ctx);

// Tick step: applies the refresh worker's results, retries transient failures, probes a suspended
// backend. True when the status changed.
bool refresh_semantic_corpus(AppContext& ctx);

// File changes: the semantic source files among `changed` are queued while a build or a corpus
// refresh runs, and otherwise dropped from the index and sent to the worker. True when the status
// changed.
bool apply_semantic_file_changes(AppContext& ctx, const std::vector<std::filesystem::path>& changed);

// After an ignore-rule change: the worker re-examines the whole corpus. True when the status
// changed.
bool refresh_semantic_on_ignore_change(AppContext& ctx, const std::filesystem::path& root);

}  // namespace qor::context
