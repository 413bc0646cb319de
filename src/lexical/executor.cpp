/*
 * Picks how one root is searched and labels the result with the route taken. A lone file is
 * scanned directly, a ready index answers for directories inside the project, and anything else is
 * walked.
 */
#include "lexical/executor.h"

#include <system_error>

#include "lexical/file_search.h"
#include "lexical/path_scope.h"
#include "lexical/walking_search.h"

namespace fs = std::filesystem;

namespace qor::lexical {

namespace {

// The error code overload does not throw: a missing path simply counts as not a single file.
bool is_single_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

IndexStatus index_status_for(const IndexAccess& index, const GrepRoot& root) {
  if (!root.inside_root) return IndexStatus::Fallback;
  if (index.present && index.ready) return IndexStatus::Ready;
  if (!index.present && !index.build_pending) return IndexStatus::Fallback;
  // Also covers an index that is present but not ready, even with no build pending.
  return IndexStatus::Building;
}

GrepResult search_one_root(const IndexAccess& index, const CompiledPattern& pattern, const GrepRoot& root,
                           const GrepOptions& options, std::uint64_t max_results) {
  if (is_single_file(root.path)) {
    // A single file is searched even when the include patterns would not admit it.
    CountReplay replay(max_results);
    // The count limit is one above the maximum: with 5 allowed, a sixth matching line is counted
    // so the replay can mark the result truncated.
    replay.add(scan_file(root.path.string(), pattern, replay.list_limit(), replay.count_limit()));
    GrepResult out = replay.take_result();
    out.full_scan = false;
    out.index_status = index_status_for(index, root);
    out.saw_files = true;
    return out;
  }
  // An empty `search` would throw when called, so such a root is walked instead.
  if (index.present && index.ready && root.inside_root && index.search) {
    return index.search(pattern, options.include, options.exclude, root.path, max_results);
  }
  // The grep command rejected bad globs before; any other caller searches unfiltered.
  GlobScope scope = build_globsets(options.include, options.exclude).value_or(GlobScope{});
  GrepResult out = search_walked_files(root.scope_root, root.path, scope, pattern, max_results);
  out.full_scan = true;
  out.index_status = index_status_for(index, root);
  return out;
}

bool scope_has_files(const std::vector<GrepRoot>& roots) {
  static const GlobScope any = build_globsets({"**/*"}, {}).value();
  for (const GrepRoot& root : roots) {
    if (is_single_file(root.path)) return true;
    if (walk_project_files(root.scope_root, root.path, any, true).stopped_at_first) return true;
  }
  return false;
}

}  // namespace qor::lexical
