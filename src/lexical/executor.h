// The grep executor: one lexical search over one root. A single file is searched alone; a
// directory is answered from the trigram index when it is ready and the root lies inside the
// project, and walked otherwise, its files searched in parallel as the walk finds them.
//
// The index lives in a higher layer; the executor sees it only through `IndexAccess`, which the
// index's folder fills from its slot (search_index::index_access).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "lexical/path_scope.h"
#include "lexical/records.h"

namespace qor::lexical {

// What the executor needs of the search index. Empty (no index, no build) until the index joins.
struct IndexAccess {
  bool present = false;        // the context holds an index
  bool ready = false;          // ... and it is marked ready
  bool build_pending = false;  // a build's result is still awaited
  // The indexed search of a root inside the project; called only when `present && ready`.
  std::function<GrepResult(const CompiledPattern& pattern, const std::vector<std::string>& include,
                           const std::vector<std::string>& exclude, const std::filesystem::path& root,
                           std::uint64_t max_results)>
      search;
  // The indexed files under a root inside the project that `scope` admits: the first `ordered` of
  // them newest first (all when there are fewer), the rest after them in no set order. Called only
  // when `present && ready`.
  std::function<std::vector<std::string>(const GlobScope& scope, const std::filesystem::path& root,
                                         std::size_t ordered)>
      files;
};

// The index status of a search that does not use the index.
IndexStatus index_status_for(const IndexAccess& index, const GrepRoot& root);

// `max_results` is the root's own limit (a multi-root search gives each root more); the options'
// limit is not read. A walked root's matches come newest file first (lexical/walking_search.h).
GrepResult search_one_root(const IndexAccess& index, const CompiledPattern& pattern, const GrepRoot& root,
                           const GrepOptions& options, std::uint64_t max_results);

// Whether any root holds a file the walk rules admit (the request's own globs are not applied).
bool scope_has_files(const std::vector<GrepRoot>& roots);

}  // namespace qor::lexical
