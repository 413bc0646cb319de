// Env: the facilities a module's step may use besides its own state, lent for one call. They are
// the context's shared parts that are no subsystem's own: the configuration, the project identity,
// the storage locations, the project's ignore rules, the shared symbol cache, the state database
// and the frame sink. Everything else a step needs is its own module's state.
//
// Several facilities belong to modules of higher layers than this one; they are named here, not
// included, and a step that uses one includes its header itself.
//
// Main thread only; an Env never outlives the step it was lent to.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "config/project_identity.h"
#include "support/stdout_writer.h"

namespace qor::parser {
class SymbolCache;
}
namespace qor::db {
class StateDb;
}
namespace qor::ignore {
class ProjectRules;
}

namespace qor::module {

struct Env {
  // Every option, as the last configure installed it.
  const config::Config& config;
  // Harness, root, worktree, degraded reasons; a step may add a degraded reason.
  config::ProjectIdentity& project;
  // <storage root>: the configured storage directory, else the default cache root.
  const std::filesystem::path& storage_root;
  // The project's ignore rules (rebuilt by configure and when an ignore file changes).
  ignore::ProjectRules& ignore;
  // The symbol cache every parse shares, and the count of its pre-warms still running.
  const std::shared_ptr<parser::SymbolCache>& symbol_cache;
  const std::shared_ptr<std::atomic<std::uint64_t>>& symbol_prewarms;
  // qor.db, once configure opened it; empty before and when opening failed.
  const std::shared_ptr<db::StateDb>& state_db;
  // Where push frames go; empty before start-up installed a sink.
  bridge::FrameSinkSlot& frames;
};

}  // namespace qor::module
