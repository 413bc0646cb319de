#include "callgraph_store/trace_to.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "callgraph_store/call_sites.h"
#include "callgraph_store/caller_walk.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/targets.h"

namespace qor::callgraph_store {
namespace {

// Inside the search a path runs from the target (first) to its most distant caller; a hop's
// provenance is that of the call made into it by the next hop.
using SearchPath = std::vector<TraceHop>;

// The depth-first search from the target up through its callers. A path is kept when its last hop
// is an entry point; the search goes on past it, since an entry point may have callers too.
class CallerPathSearch {
 public:
  CallerPathSearch(CallgraphStore& store, std::uint32_t max_depth, TraceToBounds bounds, TraceToResult& result)
      : store_(store), max_depth_(max_depth), bounds_(bounds), result_(result) {}

  tl::expected<std::vector<SearchPath>, CallgraphStoreError> run(const StoreNode& target) {
    const SearchPath start{TraceHop{target, "", false}};
    if (target.is_callgraph_entry_point) found_.push_back(start);
    stack_.emplace_back(start, 0);
    while (!stack_.empty()) {
      if (found_.size() >= bounds_.found || expanded_ >= bounds_.expanded) {
        result_.max_depth_reached = true;
        break;
      }
      auto [current, depth] = std::move(stack_.back());
      stack_.pop_back();
      if (depth >= max_depth_) {
        result_.max_depth_reached = true;
        continue;
      }
      ++expanded_;
      if (auto extended = extend(current, depth); !extended) return tl::unexpected(extended.error());
    }
    return std::move(found_);
  }

 private:
  // The store does not change during one search, so a node reached along many paths is asked for
  // its callers once.
  tl::expected<const std::vector<CallEdge>*, CallgraphStoreError> callers_of_node(const StoreNode& node) {
    auto [cached, fresh] = callers_by_node_.try_emplace({node.file_path, node.scoped_name});
    if (fresh) {
      auto rows = callers_of(store_, node.file_path, node.scoped_name);
      if (!rows) return tl::unexpected(rows.error());
      cached->second = dedupe_call_sites(std::move(*rows));
    }
    return &cached->second;
  }

  // Pushes the path once more for each caller of its last hop that is not on it already.
  tl::expected<void, CallgraphStoreError> extend(const SearchPath& current, std::uint32_t depth) {
    auto rows = callers_of_node(current.back().node);
    if (!rows) return tl::unexpected(rows.error());
    bool extended = false;
    for (const CallEdge& row : **rows) {
      const bool on_path = std::any_of(current.begin(), current.end(), [&](const TraceHop& hop) {
        return hop.node.file_path == row.source.file_path && hop.node.scoped_name == row.source.scoped_name;
      });
      if (on_path) continue;
      SearchPath next = current;
      next.back().provenance = row.provenance;
      const bool entry = row.source.is_callgraph_entry_point;
      next.push_back(TraceHop{row.source, "", false});
      // A path past the bound stays on the stack, so the loop's check still reports the cut.
      if (entry && found_.size() < bounds_.found) found_.push_back(next);
      stack_.emplace_back(std::move(next), depth + 1);
      extended = true;
    }
    if (!extended && current.size() > 1) ++result_.truncated_paths;
    return {};
  }

  CallgraphStore& store_;
  const std::uint32_t max_depth_;
  const TraceToBounds bounds_;
  TraceToResult& result_;
  std::vector<SearchPath> found_;
  std::vector<std::pair<SearchPath, std::uint32_t>> stack_;
  std::uint64_t expanded_ = 0;
  std::map<std::pair<std::string, std::string>, std::vector<CallEdge>> callers_by_node_;
};

// The paths turned to run from their entry point, by entry name then length; the count of the
// distinct entry points they start from.
std::uint64_t order_paths(std::vector<SearchPath>& found) {
  for (auto& path_found : found) {
    std::reverse(path_found.begin(), path_found.end());
    path_found.front().is_entry_point = path_found.front().node.is_callgraph_entry_point;
  }
  std::stable_sort(found.begin(), found.end(), [](const SearchPath& a, const SearchPath& b) {
    return std::pair<std::string_view, std::size_t>(a.front().node.scoped_name, a.size()) <
           std::pair<std::string_view, std::size_t>(b.front().node.scoped_name, b.size());
  });
  std::set<std::pair<std::string, std::string>> entries;
  for (const auto& p : found) {
    if (p.front().is_entry_point) entries.emplace(p.front().node.file_path, p.front().node.scoped_name);
  }
  return entries.size();
}

}  // namespace

nlohmann::json TraceToResult::to_json() const {
  nlohmann::json out_paths = nlohmann::json::array();
  for (const auto& path : paths) {
    nlohmann::json hops = nlohmann::json::array();
    for (const auto& hop : path) {
      nlohmann::json h = {{"symbol", hop.node.scoped_name},
                          {"file", hop.node.file_path},
                          {"line", hop.node.start_line},
                          {"is_entry_point", hop.is_entry_point}};
      if (hop.node.signature) h["signature"] = *hop.node.signature;
      add_provenance_fields(h, hop.provenance);
      hops.push_back(std::move(h));
    }
    out_paths.push_back({{"hops", std::move(hops)}});
  }
  nlohmann::json out = {{"target_symbol", target_symbol},
                        {"target_file", target_file},
                        {"paths", std::move(out_paths)},
                        {"total_paths", paths.size()},
                        {"entry_points_found", entry_points_found},
                        {"max_depth_reached", max_depth_reached},
                        {"truncated_paths", truncated_paths}};
  if (note) out["note"] = *note;
  return out;
}

tl::expected<TraceToResult, CallgraphStoreError> trace_to_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 TraceToBounds bounds) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  TraceToResult result;
  auto found = CallerPathSearch(store, depth == 0 ? 10 : depth, bounds, result).run(target->node);
  if (!found) return tl::unexpected(found.error());
  result.entry_points_found = order_paths(*found);
  result.paths = std::move(*found);
  result.target_symbol = target->node.scoped_name;
  result.target_file = target->node.file_path;
  auto note = callers_note(store, target->node);
  if (!note) return tl::unexpected(note.error());
  result.note = std::move(*note);
  return result;
}

}  // namespace qor::callgraph_store
