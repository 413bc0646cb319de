// The search index's slot in the application context: the installed index, the channel a running
// build (or ignore-rule rebuild) delivers into, and the paths that changed while it ran.
// Main thread only, like the rest of the context.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "search_index/index.h"
#include "support/channel.h"

namespace qor::search_index {

struct SearchIndexState {
  std::optional<SearchIndex> index;
  // Present while a build runs; one message, then the slot is emptied.
  std::optional<Receiver<SearchIndex>> build_rx;
  // Changed while a build ran; applied to its index when it arrives.
  std::set<std::filesystem::path> pending_refresh;

  bool building() const { return build_rx.has_value(); }
  // Forgets the index and any running build (a later configure, or the index turned off).
  void reset();
};

// Re-reads `path` into the index when it exists and `is_ignored` does not refuse it; removes it
// otherwise.
void apply_change(SearchIndex& index, const std::filesystem::path& path,
                  const std::function<bool(const std::filesystem::path&)>& is_ignored);

// The idle tick's step: installs a finished build with the changes queued meanwhile applied.
// Returns true when the slot changed (an index arrived or the build ended without one).
bool collect_build_result(SearchIndexState& state,
                          const std::function<bool(const std::filesystem::path&)>& is_ignored);

// The watcher drain's step for one tick's changed paths: queued for a running build, and applied
// to the installed index.
void apply_file_changes(SearchIndexState& state, const std::set<std::filesystem::path>& changed);

}  // namespace qor::search_index
