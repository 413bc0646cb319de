// The call-graph store's part of the context, of configure and of the idle tick: opening the
// project's store on first use or starting the detached cold-build thread, installing what that
// thread delivers, and forgetting the store when configure changes the project.
//
// Threading: main thread only, but for callgraph_cold_build_thread, which owns copies of what it
// was given and reports through the channel and log lines alone.
#pragma once

#include <filesystem>

#include "callgraph_store/state.h"
#include "support/channel.h"
#include "support/log_ctx.h"

namespace qor::context {

class AppContext;

// <storage root>/<harness>/callgraph, or <storage root>/callgraph before a harness is known.
std::filesystem::path callgraph_store_dir(const AppContext& ctx);

// Walks the project, takes the build lock and builds (always with `force`) or opens the store, and
// sends the outcome; logs "callgraph store cold build failed: {}" on failure.
void callgraph_cold_build_thread(std::filesystem::path root, std::filesystem::path dir, bool force,
                                 Sender<callgraph_store::BuildOutcome> tx, log_ctx::Tag session);

// Configure step: the store and any running build are forgotten; the same root again asks for a
// rebuild on the next use.
void reset_callgraph_store(AppContext& ctx, bool same_root);

// Tick step: installs a store a build delivered, after refreshing the files changed meanwhile, or
// keeps a build's failure for the next request. True when the slot changed.
bool collect_callgraph_build_result(AppContext& ctx);

}  // namespace qor::context
