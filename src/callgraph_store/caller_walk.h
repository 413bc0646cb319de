// The caller walk that `callers` and `impact` share: who calls a symbol, and who calls those,
// down to a depth, with counters for what lies one level beyond; and the `callers` answer built
// on it (sites grouped by calling file).
//
// Reads the store through its queries, each under the store's lock; a walk holds no lock between
// them, so a refresh that lands mid-walk shows in the later reads only. Any thread that may use
// the store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/node.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

using VisitedTargets = std::set<std::pair<std::string, std::string>>;

// Depth-first: each caller row is followed by its own callers' rows, down to `max_depth` levels; a
// target is expanded once. At the last level each caller's own call sites are counted into
// `truncated` (and set `depth_limited`) instead of being listed.
tl::expected<void, CallgraphStoreError> collect_callers(CallgraphStore& store, const std::string& file,
                                                        const std::string& symbol, std::uint32_t max_depth,
                                                        std::uint32_t level, VisitedTargets& visited,
                                                        std::vector<CallEdge>& out, bool& depth_limited,
                                                        std::uint64_t& truncated);

// What the walk from one node found: its call sites de-duplicated, in walk order, and the counters
// of what lies beyond the last level.
struct CallerSites {
  std::vector<CallEdge> sites;
  bool depth_limited = false;
  std::uint64_t truncated = 0;
};

// collect_callers from `target` down to `depth` levels; depth 0 walks as 1.
tl::expected<CallerSites, CallgraphStoreError> walk_callers(CallgraphStore& store, const StoreNode& target,
                                                            std::uint32_t depth);

// The note of an answer about `target`'s callers when some may be missing from the store, each
// reason joined by "; ": in a language whose calls by bare name are linked only inside their own
// file, a function may be called that way from another file (not said of a method, reached through
// `.`, `::` or `->`, which are linked across files by name, nor of a C `static` function, which no
// other file can call); a C#, Scala, C++, Ruby or Swift method may be called by bare name from a
// subclass in another file (Java and Kotlin link such calls through the caller's supertypes); a
// target with a common name (get, new, from ...) is linked only where its scope is named.
std::optional<std::string> unlinked_callers_note(const StoreNode& target);

// unlinked_callers_note, and when other definitions share the target's name while a call of that
// name was left unlinked, a note naming up to three of them (such a call may mean any).
tl::expected<std::optional<std::string>, CallgraphStoreError> callers_note(CallgraphStore& store,
                                                                        const StoreNode& target);

// The store's `files` row count, after checking it is still ready.
tl::expected<std::uint64_t, CallgraphStoreError> count_store_files(CallgraphStore& store);

struct CallersResult {
  std::string symbol;
  std::string file;
  std::vector<CallEdge> callers;  // de-duplicated, walk order
  std::uint64_t total_callers = 0;
  std::uint64_t scanned_files = 0;
  bool depth_limited = false;
  std::uint64_t truncated = 0;
  std::optional<std::string> note;  // callers_note

  // Sites grouped by calling file in byte order; inside a group, walk order.
  nlohmann::json to_json() const;
};

// Depth 0 walks as 1.
tl::expected<CallersResult, CallgraphStoreError> callers_result(CallgraphStore& store, std::string_view path,
                                                                std::string_view symbol, std::uint32_t depth);

}  // namespace qor::callgraph_store
