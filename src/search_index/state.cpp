/*
 * Keeps the installed index in step with changed paths while a build may be running.
 * apply_file_changes queues paths for the build and also patches the index in use;
 * collect_build_result later replays the queue on the new index before installing it.
 */
#include "search_index/state.h"

#include <sys/stat.h>

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {
// stat follows links, so a dangling link counts as missing.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

void SearchIndexState::reset() {
  index.reset();
  build_rx.reset();
  pending_refresh.clear();
}

void apply_change(SearchIndex& index, const fs::path& path, const std::function<bool(const fs::path&)>& is_ignored) {
  if (!exists_following_links(path) || (is_ignored && is_ignored(path))) {
    index.remove_file(path);
  } else {
    index.update_file(path);
  }
}

bool collect_build_result(SearchIndexState& state, const std::function<bool(const fs::path&)>& is_ignored) {
  if (!state.build_rx) return false;
  std::optional<SearchIndex> received;
  std::optional<SearchIndex> msg;
  RecvStatus status;
  while ((status = state.build_rx->try_recv(msg)) == RecvStatus::Value) received = std::move(msg);
  // No message and a channel still open means the build is running, so the queue must stay.
  if (!received && status != RecvStatus::Closed) return false;
  if (received) {
    for (const auto& path : state.pending_refresh) apply_change(*received, path, is_ignored);
    state.index = std::move(received);
  }
  state.pending_refresh.clear();
  state.build_rx.reset();
  return true;
}

void apply_file_changes(SearchIndexState& state, const std::set<fs::path>& changed) {
  if (state.build_rx) state.pending_refresh.insert(changed.begin(), changed.end());
  if (!state.index) return;
  for (const auto& path : changed) apply_change(*state.index, path, nullptr);
}

}  // namespace qor::search_index
