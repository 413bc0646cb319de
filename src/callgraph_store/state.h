// The call-graph store's slot in the application context: the open store, the channel a running
// cold build reports into, the paths that changed while it ran, and the request for a rebuild.
// Main thread only, like the rest of the context.
#pragma once

#include <filesystem>
#include <optional>
#include <set>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"
#include "support/channel.h"

namespace qor::callgraph_store {

// What a cold build delivers: the opened store, or why there is none. A failure travels on the
// channel too, so the context can report it once instead of waiting for a store that never comes.
using BuildOutcome = tl::expected<StoreHandle, CallgraphStoreError>;

// What a request for the store gets.
struct CallgraphStoreHandle {
  enum class Kind { Ready, Building, Unavailable, Error };
  Kind kind = Kind::Unavailable;
  StoreHandle store;                         // Ready only
  std::optional<CallgraphStoreError> error;  // Error only

  static CallgraphStoreHandle ready(StoreHandle s) { return {Kind::Ready, std::move(s), std::nullopt}; }
  static CallgraphStoreHandle building() { return {Kind::Building, nullptr, std::nullopt}; }
  static CallgraphStoreHandle unavailable() { return {Kind::Unavailable, nullptr, std::nullopt}; }
  static CallgraphStoreHandle failed(CallgraphStoreError e) { return {Kind::Error, nullptr, std::move(e)}; }
};

struct CallgraphStoreState {
  StoreHandle store;
  // Present while a cold build runs; one message, then the slot is emptied.
  std::optional<Receiver<BuildOutcome>> build_rx;
  // The error of a build that ended while nobody was waiting; the next request answers it once.
  std::optional<CallgraphStoreError> failed_build;
  // Changed while a build ran; refreshed in its store before the store is used.
  std::set<std::filesystem::path> pending_refresh;
  // Set by a configure of the same root: the next request builds even though a store exists.
  bool force_rebuild = false;
  // Paths of a refresh that failed: marked stale in the store, and listed again with the next
  // refresh until one succeeds.
  std::set<std::filesystem::path> retry_refresh;
  // The open store was found on disk, not built by this process: files edited while no bridge
  // watched (a checkout, a pull) reach it through one whole-project refresh on the next tick.
  bool refresh_on_open = false;
  // An ignore-rule change came while a cold build ran, whose walk may predate it: the corpus is
  // rebuilt once the build's store is installed.
  bool corpus_refresh_after_build = false;

  bool building() const { return build_rx.has_value(); }
  // Forgets the store and any running build (which goes on detached, its result unread).
  void reset() {
    store.reset();
    build_rx.reset();
    failed_build.reset();
    pending_refresh.clear();
    retry_refresh.clear();
    refresh_on_open = false;
    corpus_refresh_after_build = false;
  }
};

}  // namespace qor::callgraph_store
