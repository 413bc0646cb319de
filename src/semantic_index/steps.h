// The semantic index's steps on the main thread: the side of the build thread and of the corpus
// refresh worker (build.h) that lives with the index semantic_search reads. Starting the build,
// installing what it delivers, applying the worker's deltas, handing the worker the files that
// changed, re-examining the corpus after an ignore-rule change. The retries of transient failures
// are retry.h.
//
// Threading: main thread only; nothing here blocks.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "module/env.h"
#include "semantic_index/state.h"

namespace qor::semantic_index {

// Forgets the previous project's semantic state; a build still running goes on detached.
void reset_for_configure(SemanticIndexState& s);

// Starts the build thread for the configured root with the given first stage ("initial" or
// "fingerprint_change"); the status becomes Building.
void start_build(SemanticIndexState& s, const module::Env& env, std::string_view stage);

// Takes the build thread's progress and final message. True when the status changed.
bool collect_build_results(SemanticIndexState& s, const module::Env& env);

// Applies the refresh worker's results, retries transient failures, probes a suspended backend.
// True when the status changed.
bool refresh_corpus(SemanticIndexState& s, const module::Env& env);

// The semantic source files among `changed` are queued while a build or a corpus refresh runs, and
// otherwise dropped from the index and sent to the worker. True when the status changed.
bool apply_file_changes(SemanticIndexState& s, const std::vector<std::filesystem::path>& changed);

// After an ignore-rule change: the worker re-examines the whole corpus. True when the status
// changed.
bool refresh_on_ignore_change(SemanticIndexState& s, const module::Env& env, const std::filesystem::path& root);

}  // namespace qor::semantic_index
