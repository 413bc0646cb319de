// The call-graph store's part of the context, of configure, of the idle tick and of the file-change
// steps: each is one call of the store's keeper (callgraph_store/keeper.h), given where the
// configured project's store is; and the in-memory call graph's part of the same steps, which stays
// on the main thread.
//
// Threading: main thread only; the keeper runs the store's work on its own threads.
#pragma once

#include <filesystem>
#include <set>

#include "callgraph_store/keeper.h"

namespace qor::context {

class AppContext;

// Where the configured project's store is, how this bridge may use it and the session tags to
// hand on, as of now.
callgraph_store::StoreSite callgraph_store_site(const AppContext& ctx);

// Configure step: the store and any running build are forgotten; the same root again asks for a
// rebuild on the next use.
void reset_callgraph_store(AppContext& ctx, bool same_root);

using callgraph_store::PostBuildRefreshFailure;

// Tick step: installs a store a build delivered once the files changed meanwhile are refreshed, or
// keeps a build's failure for the next request. True when the slot changed.
bool collect_callgraph_build_result(AppContext& ctx, const PostBuildRefreshFailure& on_refresh_failure = {});

// Tick step: a store opened from disk rather than built by this process gets one refresh of what
// changed while no bridge ran (a checkout, a pull), on the store's worker.
void refresh_opened_callgraph_store(AppContext& ctx);

// Whether the call graph indexes a file: every language the parser detects.
bool is_callgraph_source_path(const std::filesystem::path& path);

// File-change step: the in-memory call graph forgets the call data of the changed source files.
void invalidate_changed_call_data(AppContext& ctx, const std::set<std::filesystem::path>& changed);

// File-change step: the changed source files are queued for a refresh of the open store on its
// worker, or held for a running cold build.
void refresh_callgraph_store_files(AppContext& ctx, const std::set<std::filesystem::path>& changed);

// Ignore-rule follow-up: the in-memory call graph forgets the root's ignore files, and with them
// its file list and reverse index.
void invalidate_ignore_rule_call_data(AppContext& ctx, const std::filesystem::path& root);

// Ignore-rule follow-up: a rebuild of the open store from a fresh walk is queued to its worker
// (true: the status is published), or held until a running cold build's store is installed.
bool refresh_callgraph_corpus(AppContext& ctx);

}  // namespace qor::context
