/*
 * Searches the store's call edges for a shortest chain from one symbol to another and shapes the
 * answer, or a refusal, for the bridge. find_path resolves the start node and the store's key for
 * the wanted file, then hands both to ShortestCallPath, which expands queued nodes in order of
 * depth until one matches the target. The refusal functions look at the target only and find_path
 * does not call them, so a caller that wants a specific error for a missing or ambiguous target
 * must run them before the search.
 */
#include "callgraph_store/trace_to_symbol.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "callgraph_store/call_sites.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/targets.h"
#include "support/paths.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using protocol::BridgeResponse;

// Both sides of a file comparison pass through here, so a relative and an absolute spelling can
// meet: with root /p, src/a.cpp and /p/src/a.cpp are both compared as /p/src/a.cpp, links aside.
// Without a root a relative path is passed on as it stands.
fs::path joined_canonical(const std::optional<fs::path>& root, const fs::path& path) {
  return paths::canonical_or_same(root && path.is_relative() ? *root / path : path);
}

SymbolPathHop hop_of(const StoreNode& node, std::string provenance) {
  return {node.scoped_name, node.file_path, node.start_line, std::move(provenance)};
}

// The breadth-first search from the start node along call edges; the first node found that
// matches the target ends it.
class ShortestCallPath {
 public:
  // The target is kept as a view, so its text must outlive run(). The queue and the visited set
  // are not reset, so one object serves one search.
  ShortestCallPath(CallgraphStore& store, std::string_view target, std::optional<std::string> target_key,
                   std::uint32_t limit)
      : store_(store), target_(target), target_key_(std::move(target_key)), limit_(limit) {}

  tl::expected<TraceToSymbolResult, CallgraphStoreError> run(const StoreNode& start) {
    TraceToSymbolResult result;
    // A start that is itself the target gives a path of one hop, without a single query for its
    // calls.
    if (node_matches_target(start, target_, target_key_)) {
      result.path = std::vector<SymbolPathHop>{hop_of(start, "")};
      result.complete = true;
      return result;
    }
    // Marking the start as visited keeps recursion from queueing it again.
    visited_.emplace(start.file_path, start.scoped_name);
    queue_.push_back({start.file_path, start.scoped_name, {hop_of(start, "")}, 0});
    while (!queue_.empty()) {
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      auto steps = steps_from(entry);
      if (!steps) return tl::unexpected(steps.error());
      // An entry at the limit has its calls resolved only to learn whether anything new lies
      // beyond it. With a limit of 2, a node two calls away is still matched when it is queued,
      // while an unseen one three calls away only sets exhausted_. All shallower entries have left
      // the queue by then, so visited_ no longer grows and the test does not depend on the order
      // of the entries at the limit.
      if (entry.depth >= limit_) {
        for (const auto& [node, provenance] : *steps) {
          if (!visited_.contains({node.file_path, node.scoped_name})) exhausted_ = true;
        }
        continue;
      }
      if (auto path = enqueue(entry, std::move(*steps))) {
        result.path = std::move(*path);
        result.complete = true;
        return result;
      }
    }
    // A missing path counts as a complete answer only if the depth limit cut nothing off;
    // otherwise a longer chain may exist.
    result.complete = !exhausted_;
    result.reason = exhausted_ ? "max_depth_exhausted" : "no_path_found";
    return result;
  }

 private:
  // Each entry carries its whole chain from the start, so a match needs no walk back through
  // parents; the price is a copy of the path per queued node.
  struct Entry {
    std::string file, symbol;
    std::vector<SymbolPathHop> path;
    // Calls made since the start, which is path.size() - 1.
    std::uint32_t depth;
  };
  // A node one call away, with the provenance of that call.
  using Step = std::pair<StoreNode, std::string>;

  // The calls the entry's declarations make, one per call site, in source order.
  tl::expected<std::vector<CallEdge>, CallgraphStoreError> calls_of(const Entry& entry) {
    // A symbol that resolves to nothing yields no calls rather than an error. One with several
    // candidates yields the calls of all of them.
    auto self = resolve_callee(store_, entry.file, entry.symbol, std::nullopt);
    if (!self) return tl::unexpected(self.error());
    std::vector<CallEdge> rows;
    if (*self) {
      for (const auto& candidate : (*self)->candidates) {
        auto callees = callees_of(store_, candidate);
        if (!callees) return tl::unexpected(callees.error());
        std::move(callees->begin(), callees->end(), std::back_inserter(rows));
      }
    }
    rows = dedupe_call_sites(std::move(rows));
    // The order matters for the answer: among equally short paths, the one through the earlier
    // call wins, because enqueue returns the first match. Sites with equal position keep the order
    // they came in.
    std::stable_sort(rows.begin(), rows.end(), [](const CallEdge& a, const CallEdge& b) {
      return std::pair(a.byte_start, a.line) < std::pair(b.byte_start, b.line);
    });
    return rows;
  }

  // The nodes the entry's calls lead to; a call whose target the store cannot name leads nowhere.
  tl::expected<std::vector<Step>, CallgraphStoreError> steps_from(const Entry& entry) {
    auto rows = calls_of(entry);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Step> steps;
    for (auto& row : *rows) {
      // A fresh entry starts out empty and stays so when the callee cannot be resolved, so that
      // failure is remembered too and not looked up again. The key copies the target's id here,
      // before row.target is moved from below.
      auto [known, fresh] = callees_.try_emplace({row.target_file, row.target_symbol, row.target ? row.target->id : ""});
      if (fresh) {
        auto callee = resolve_callee(store_, row.target_file, row.target_symbol, std::move(row.target));
        if (!callee) return tl::unexpected(callee.error());
        if (*callee) known->second = std::move((*callee)->node);
      }
      // The node is copied, since later calls may need the cached one; the provenance belongs to
      // this call and is not cached.
      if (known->second) steps.emplace_back(*known->second, std::move(row.provenance));
    }
    return steps;
  }

  // Queues each step not seen before; the path to the first that matches the target, if any.
  std::optional<std::vector<SymbolPathHop>> enqueue(const Entry& entry, std::vector<Step> steps) {
    for (auto& [node, provenance] : steps) {
      // A node seen before was reached by a chain no longer than this one, so dropping it loses no
      // shorter path. If one function calls another twice, the first call in source order supplies
      // the provenance.
      if (!visited_.emplace(node.file_path, node.scoped_name).second) continue;
      std::vector<SymbolPathHop> path = entry.path;
      path.push_back(hop_of(node, provenance));
      // Matching on queueing rather than on expansion ends the search a level earlier; the queue's
      // order by depth makes this first match a shortest one.
      if (node_matches_target(node, target_, target_key_)) return path;
      queue_.push_back({node.file_path, node.scoped_name, std::move(path), entry.depth + 1});
    }
    return std::nullopt;
  }

  CallgraphStore& store_;
  const std::string_view target_;
  const std::optional<std::string> target_key_;
  const std::uint32_t limit_;
  // Pairs of file path and scoped name. Nodes that share both count as one, which fits calls_of
  // gathering the calls of every candidate.
  std::set<std::pair<std::string, std::string>> visited_;
  std::deque<Entry> queue_;
  bool exhausted_ = false;
  // The store does not change during one search, so a function called from many places is
  // resolved once: (target file, target symbol, target node id) -> the node it leads to.
  std::map<std::tuple<std::string, std::string, std::string>, std::optional<StoreNode>> callees_;
};

}  // namespace

nlohmann::json TraceToSymbolResult::to_json() const {
  // "path" is present in any case, null when nothing was found, while "reason" appears only when
  // set.
  nlohmann::json out = {{"complete", complete}, {"path", nullptr}};
  if (path) {
    out["path"] = nlohmann::json::array();
    for (const auto& hop : *path) {
      nlohmann::json h = {{"symbol", hop.symbol}, {"file", hop.file}, {"line", hop.line}};
      add_provenance_fields(h, hop.provenance);
      out["path"].push_back(std::move(h));
    }
  }
  if (reason) out["reason"] = *reason;
  return out;
}

tl::expected<TraceToSymbolResult, CallgraphStoreError> find_path(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol, std::string_view target,
                                                                 const std::optional<fs::path>& to_file,
                                                                 std::uint32_t depth) {
  // A start that cannot be resolved is an error, whereas an unreachable target is an ordinary
  // result with a reason.
  auto start = resolve_target(store, file, symbol);
  if (!start) return tl::unexpected(start.error());
  std::optional<std::string> target_key;
  if (to_file) {
    // The key the store files that path under, so it compares with a node's file exactly.
    target_key = relative_path(store.root_path(), absolute_in_root(store, to_file->string()));
  }
  return ShortestCallPath(store, target, std::move(target_key), depth == 0 ? 10 : depth).run(start->node);
}

std::optional<BridgeResponse> refuse_missing_to_file(std::string_view request_id, std::string_view to_file,
                                                     const std::optional<fs::path>& root) {
  const fs::path given{std::string(to_file)};
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined yields false
  // and is refused like a missing one.
  if (fs::exists(root && given.is_relative() ? *root / given : given, ec)) return std::nullopt;
  return BridgeResponse::error(std::string(request_id), "to_file_not_found",
                               fmt::format("trace_to_symbol: toFile not found: {}", to_file));
}

std::optional<BridgeResponse> refuse_target(std::string_view request_id, std::string_view target,
                                            const std::vector<TargetCandidate>& candidates,
                                            const std::optional<fs::path>& root, const std::optional<fs::path>& to_file,
                                            std::string_view given_to_file) {
  const std::string id(request_id);
  // With a file given, the number of candidates does not matter. An empty list also ends here, as
  // "target_symbol_not_in_file" and not as "target_symbol_not_found".
  if (to_file) {
    if (to_file_defines_target(candidates, root, *to_file)) return std::nullopt;
    return BridgeResponse::error_with_data(
        id, "target_symbol_not_in_file",
        fmt::format("trace_to_symbol: target symbol '{}' is not defined in toFile: {}", target, given_to_file),
        {{"candidates", candidates_json(candidates)}});
  }
  if (candidates.empty()) {
    return BridgeResponse::error(id, "target_symbol_not_found",
                                 fmt::format("trace_to_symbol: target symbol '{}' not found", target));
  }
  if (candidates.size() > 1) {
    return BridgeResponse::error_with_data(
        id, "ambiguous_target",
        fmt::format("trace_to_symbol: target symbol '{}' exists in multiple files; pass 'toFile' to disambiguate",
                    target),
        {{"candidates", candidates_json(candidates)}});
  }
  return std::nullopt;
}

bool to_file_defines_target(const std::vector<TargetCandidate>& candidates, const std::optional<fs::path>& root,
                            const fs::path& to_file) {
  const fs::path wanted = joined_canonical(root, to_file);
  return std::any_of(candidates.begin(), candidates.end(), [&](const TargetCandidate& c) {
    return joined_canonical(root, fs::path(c.file)) == wanted;
  });
}

nlohmann::json candidates_json(const std::vector<TargetCandidate>& candidates) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : candidates) out.push_back({{"file", c.file}, {"line", c.line}});
  return out;
}

}  // namespace qor::callgraph_store
