// The call-graph store's part of the context, of configure and of the idle tick: opening the
// project's store on first use or starting the detached cold-build thread, installing what that
// thread delivers, forgetting the store when configure changes the project, and keeping the store
// (and the in-memory call graph) in step with the files on disk: saved files, an ignore-rule
// change, and edits made while no bridge ran. A linked worktree's bridge never writes the store.
//
// Threading: main thread only, but for callgraph_cold_build_thread, which owns copies of what it
// was given and reports through the channel and log lines alone.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "callgraph_store/state.h"
#include "support/channel.h"
#include "support/log_ctx.h"

namespace qor::context {

class AppContext;

// Walks the project, takes the build lock and builds (always with `force`) or opens the store, and
// sends the outcome; logs "callgraph store cold build failed: {}" on failure.
void callgraph_cold_build_thread(std::filesystem::path root, std::filesystem::path dir, bool force,
                                 Sender<callgraph_store::BuildOutcome> tx, log_ctx::Tag session);

// Configure step: the store and any running build are forgotten; the same root again asks for a
// rebuild on the next use.
void reset_callgraph_store(AppContext& ctx, bool same_root);

// Who hears of a failed refresh of the files changed during a build: by default the log (the idle
// tick); the warm-up mode, which has no log reader, tells its user directly. Either way the files
// are marked stale and the store is installed.
using PostBuildRefreshFailure = std::function<void(const std::string& why)>;

// Tick step: installs a store a build delivered, after refreshing the files changed meanwhile, or
// keeps a build's failure for the next request. A build that ended without a word drops the queued
// changes, so the next build starts cleanly. True when the slot changed.
bool collect_callgraph_build_result(AppContext& ctx, const PostBuildRefreshFailure& on_refresh_failure = {});

// Tick step: a store opened from disk rather than built by this process gets one refresh of the
// walked files plus every file it holds, so edits made while no bridge ran (a checkout, a pull)
// reach it; an unchanged file costs a stat.
void refresh_opened_callgraph_store(AppContext& ctx);

// Whether the call graph indexes a file: every language the parser detects.
bool is_callgraph_source_path(const std::filesystem::path& path);

// File-change step: the in-memory call graph forgets the call data of the changed source files.
void invalidate_changed_call_data(AppContext& ctx, const std::set<std::filesystem::path>& changed);

// File-change step: the changed source files are refreshed in the open store (a store replaced on
// disk is forgotten first), or queued for a running cold build. A failed refresh logs, marks the
// files stale and keeps them for the next refresh.
void refresh_callgraph_store_files(AppContext& ctx, const std::set<std::filesystem::path>& changed);

// Ignore-rule follow-up: the in-memory call graph forgets the root's ignore files, and with them
// its file list and reverse index.
void invalidate_ignore_rule_call_data(AppContext& ctx, const std::filesystem::path& root);

// Ignore-rule follow-up: the open store is rebuilt, synchronously, from a fresh walk of the
// project; while a cold build runs, the rebuild waits for its store. True when the store changed.
bool refresh_callgraph_corpus(AppContext& ctx);

}  // namespace qor::context
