#include "commands/trace_to_symbol.h"
#include "support/paths.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "callgraph_store/keys.h"
#include "context/context.h"

namespace qor::commands::trace_to_symbol {
namespace {

namespace fs = std::filesystem;
namespace adapter = callgraph_store_adapter;
using callgraph_store::CallgraphStoreError;

fs::path joined_canonical(const std::optional<fs::path>& root, const fs::path& path) {
  return qor::paths::canonical_or_same(root && path.is_relative() ? *root / path : path);
}

SymbolPathHop hop_of(const callgraph_store::StoreNode& node, std::string provenance) {
  return {node.scoped_name, node.file_path, node.start_line, std::move(provenance)};
}

}  // namespace

nlohmann::json TraceToSymbolResult::to_json() const {
  nlohmann::json out = {{"complete", complete}, {"path", nullptr}};
  if (path) {
    out["path"] = nlohmann::json::array();
    for (const auto& hop : *path) {
      nlohmann::json h = {{"symbol", hop.symbol}, {"file", hop.file}, {"line", hop.line}};
      adapter::add_provenance_fields(h, hop.provenance);
      out["path"].push_back(std::move(h));
    }
  }
  if (reason) out["reason"] = *reason;
  return out;
}

bool to_file_defines_target(const std::vector<callgraph_store::TargetCandidate>& candidates,
                            const std::optional<fs::path>& root, const fs::path& to_file) {
  const fs::path wanted = joined_canonical(root, to_file);
  return std::any_of(candidates.begin(), candidates.end(), [&](const callgraph_store::TargetCandidate& c) {
    return joined_canonical(root, fs::path(c.file)) == wanted;
  });
}

nlohmann::json candidates_json(const std::vector<callgraph_store::TargetCandidate>& candidates) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : candidates) out.push_back({{"file", c.file}, {"line", c.line}});
  return out;
}

tl::expected<TraceToSymbolResult, CallgraphStoreError> find_path(callgraph_store::CallgraphStore& store,
                                                                 std::string_view file, std::string_view symbol,
                                                                 std::string_view target,
                                                                 const std::optional<fs::path>& to_file,
                                                                 std::uint32_t depth) {
  auto start = adapter::resolve_target(store, file, symbol);
  if (!start) return tl::unexpected(start.error());
  std::optional<std::string> target_key;
  if (to_file) {
    // The key the store files that path under, so it compares with a node's file exactly.
    target_key = callgraph_store::relative_path(store.root_path(), adapter::absolute_in_root(store, to_file->string()));
  }
  const std::uint32_t limit = depth == 0 ? 10 : depth;
  TraceToSymbolResult result;
  if (adapter::node_matches_target(start->node, target, target_key)) {
    result.path = std::vector<SymbolPathHop>{hop_of(start->node, "")};
    result.complete = true;
    return result;
  }
  struct Entry {
    std::string file, symbol;
    std::vector<SymbolPathHop> path;
    std::uint32_t depth;
  };
  std::set<std::pair<std::string, std::string>> visited{{start->node.file_path, start->node.scoped_name}};
  std::deque<Entry> queue;
  queue.push_back({start->node.file_path, start->node.scoped_name, {hop_of(start->node, "")}, 0});
  bool exhausted = false;
  // The store does not change during one search, so a function called from many places is
  // resolved once: (target file, target symbol, target node id) -> the node it leads to.
  std::map<std::tuple<std::string, std::string, std::string>, std::optional<callgraph_store::StoreNode>> callees;
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    auto self = adapter::resolve_callee(store, entry.file, entry.symbol, std::nullopt);
    if (!self) return tl::unexpected(self.error());
    std::vector<adapter::CallEdge> rows;
    if (*self) {
      for (const auto& candidate : (*self)->candidates) {
        auto callees = callgraph_store::callees_of(store, candidate);
        if (!callees) return tl::unexpected(callees.error());
        std::move(callees->begin(), callees->end(), std::back_inserter(rows));
      }
    }
    rows = adapter::dedupe_call_sites(std::move(rows));
    std::stable_sort(rows.begin(), rows.end(), [](const adapter::CallEdge& a, const adapter::CallEdge& b) {
      return std::pair(a.byte_start, a.line) < std::pair(b.byte_start, b.line);
    });
    std::vector<std::pair<callgraph_store::StoreNode, std::string>> steps;
    for (auto& row : rows) {
      auto [known, fresh] = callees.try_emplace({row.target_file, row.target_symbol, row.target ? row.target->id : ""});
      if (fresh) {
        auto callee = adapter::resolve_callee(store, row.target_file, row.target_symbol, std::move(row.target));
        if (!callee) return tl::unexpected(callee.error());
        if (*callee) known->second = std::move((*callee)->node);
      }
      if (known->second) steps.emplace_back(*known->second, std::move(row.provenance));
    }
    if (entry.depth >= limit) {
      for (const auto& [node, provenance] : steps) {
        if (!visited.contains({node.file_path, node.scoped_name})) exhausted = true;
      }
      continue;
    }
    for (auto& [node, provenance] : steps) {
      if (!visited.emplace(node.file_path, node.scoped_name).second) continue;
      std::vector<SymbolPathHop> path = entry.path;
      path.push_back(hop_of(node, provenance));
      if (adapter::node_matches_target(node, target, target_key)) {
        result.path = std::move(path);
        result.complete = true;
        return result;
      }
      queue.push_back({node.file_path, node.scoped_name, std::move(path), entry.depth + 1});
    }
  }
  result.complete = !exhausted;
  result.reason = exhausted ? "max_depth_exhausted" : "no_path_found";
  return result;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  using protocol::BridgeResponse;
  constexpr std::string_view kCommand = "trace_to_symbol";
  auto params = adapter::read_params(req, kCommand);
  if (!params) return std::move(params.error());
  const std::optional<fs::path> root = ctx.config.project_root;
  auto path = adapter::check_callgraph_path(ctx, req.id, params->file);
  if (!path) return std::move(path.error());
  std::optional<fs::path> to_file;
  if (params->to_file) {
    auto checked = adapter::check_callgraph_path(ctx, req.id, *params->to_file);
    if (!checked) return std::move(checked.error());
    const fs::path given{*params->to_file};
    std::error_code ec;
    if (!fs::exists(root && given.is_relative() ? *root / given : given, ec)) {
      return BridgeResponse::error(req.id, "to_file_not_found",
                                   fmt::format("trace_to_symbol: toFile not found: {}", *params->to_file));
    }
    to_file = std::move(*checked);
  }
  auto store = adapter::request_store(ctx, req.id, kCommand);
  if (!store) return std::move(store.error());
  if (auto start = adapter::resolve_target(**store, path->string(), params->symbol); !start) {
    return adapter::store_error_response(req.id, kCommand, start.error());
  }
  const std::string& target = params->third;
  auto candidates = callgraph_store::nodes_by_name(**store, target);
  if (!candidates) return adapter::store_error_response(req.id, kCommand, candidates.error());
  if (to_file) {
    if (!to_file_defines_target(*candidates, root, *to_file)) {
      return BridgeResponse::error_with_data(
          req.id, "target_symbol_not_in_file",
          fmt::format("trace_to_symbol: target symbol '{}' is not defined in toFile: {}", target, *params->to_file),
          {{"candidates", candidates_json(*candidates)}});
    }
  } else if (candidates->empty()) {
    return BridgeResponse::error(req.id, "target_symbol_not_found",
                                 fmt::format("trace_to_symbol: target symbol '{}' not found", target));
  } else if (candidates->size() > 1) {
    return BridgeResponse::error_with_data(
        req.id, "ambiguous_target",
        fmt::format("trace_to_symbol: target symbol '{}' exists in multiple files; pass 'toFile' to disambiguate",
                    target),
        {{"candidates", candidates_json(*candidates)}});
  }
  auto result = find_path(**store, path->string(), params->symbol, target, to_file, params->depth);
  if (!result) return adapter::store_error_response(req.id, kCommand, result.error());
  return BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::trace_to_symbol
