#include "callgraph/call_graph.h"

#include <utility>

#include "callgraph/cargo_packages.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"

namespace qor::callgraph {

void clear_resolution_caches() {
  // Each clear takes and releases its own exclusive lock before the next begins.
  WorkspacePackageCache::instance().clear();
  CargoPackageCache::instance().clear();
  CargoWorkspaceCache::instance().clear();
}

CallGraph::CallGraph(std::filesystem::path root) : root_(std::move(root)) { clear_resolution_caches(); }

std::filesystem::path CallGraph::normalize_path(const std::filesystem::path& path) const {
  return canonical_or_self(path.is_absolute() ? path : root_ / path);
}

tl::expected<const FileCallData*, error::QorError> CallGraph::build_file(const std::filesystem::path& path) {
  std::filesystem::path key = normalize_path(path);
  if (auto it = files_.find(key.native()); it != files_.end()) return &it->second;
  auto data = build_file_data(key);
  if (!data) return tl::unexpected(std::move(data.error()));
  auto [it, inserted] = files_.emplace(key.native(), std::move(*data));
  return &it->second;
}

void CallGraph::invalidate_file(const std::filesystem::path& path) {
  // The reverse-index build stores files under their listed form, build_file under the
  // normalised one: both may be present.
  files_.erase(path.native());
  files_.erase(normalize_path(path).native());
  reverse_index_.reset();
  project_files_.reset();
  clear_resolution_caches();
}

}  // namespace qor::callgraph
