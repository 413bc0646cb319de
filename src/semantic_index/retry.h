// The main thread's hand-over of files to the corpus refresh worker, and what happens to files
// whose refresh failed while the embedding backend was briefly unable to answer (an error marked
// "[transient] "): they are retried after a growing back-off, each at most six times; after three
// transient failures in a row the backend counts as down, retries stop, the files wait in the
// pending set and one probe goes out after a delay; the first success ends the suspension.
//
// Threading: main thread, on the semantic index's slot. The delays run on short-lived timer
// threads that only send a request or set a flag; nothing here blocks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "semantic_index/state.h"

namespace qor::semantic_index {

// Sends one request to the worker; false when there is none or it is gone.
bool send_request(SemanticIndexState& s, SemanticRefreshRequest::Kind kind, std::vector<std::filesystem::path> paths);
bool send_files(SemanticIndexState& s, std::vector<std::filesystem::path> paths);
// Parks files until the next build, corpus refresh or probe takes them.
void queue_pending(SemanticIndexState& s, const std::vector<std::filesystem::path>& paths);

// A refresh succeeded: the backend answers again (ends a suspension, with a log line).
void note_backend_healthy(SemanticIndexState& s);
// A fresh index or corpus: no file owes a retry any more.
void reset_retry_attempts(SemanticIndexState& s);
void forget_retry_attempts(SemanticIndexState& s, const std::vector<std::filesystem::path>& paths);

// A refresh of `paths` failed with a transient error: retry, park or suspend as above.
void handle_transient_failure(SemanticIndexState& s, const std::string& error,
                              const std::vector<std::filesystem::path>& paths);
// Once the probe timer fired during a suspension: the parked files go to the worker again.
void probe_backend(SemanticIndexState& s);

}  // namespace qor::semantic_index
