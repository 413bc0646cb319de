/*
 * Turns a file and symbol into the store nodes they stand for, and tests nodes against a wanted
 * symbol. Both resolvers start from the same by-name query but treat its matches differently: a
 * walk's start must settle on a single scoped name or fail, while an edge's target must match
 * exactly and may fall back or come back empty. Either way the candidates are sorted and the first
 * becomes the chosen node.
 */
#include "callgraph_store/targets.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "callgraph_store/queries.h"
#include "support/paths.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;

// Nodes equal in all three keys keep the order they came in, so the choice of the first is
// repeatable for the same query result.
void sort_nodes(std::vector<StoreNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const StoreNode& a, const StoreNode& b) {
    return std::tie(a.scoped_name, a.start_line, a.end_line) < std::tie(b.scoped_name, b.start_line, b.end_line);
  });
}

}  // namespace

fs::path absolute_in_root(const CallgraphStore& store, std::string_view path) {
  const fs::path given{std::string(path)};
  return paths::canonical_or_same(given.is_absolute() ? given : store.root_path() / given);
}

tl::expected<ResolvedTarget, CallgraphStoreError> resolve_target(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol) {
  auto nodes = nodes_in_file_by_name(store, file, symbol);
  if (!nodes) return tl::unexpected(nodes.error());
  // Two overloads of A::run share one group and resolve; A::run and B::run form two and are
  // reported as ambiguous. The ordered map is what sorts the names in that error.
  std::map<std::string, std::vector<StoreNode>> groups;
  for (auto& node : *nodes) groups[node.scoped_name].push_back(std::move(node));
  if (groups.empty()) {
    return tl::unexpected(CallgraphStoreError(
        error::QorError(error::SymbolNotFound{std::string(symbol), absolute_in_root(store, file).string()})));
  }
  if (groups.size() > 1) {
    std::vector<std::string> names;
    for (const auto& [name, members] : groups) names.push_back(name);
    return tl::unexpected(CallgraphStoreError(error::QorError(error::AmbiguousSymbol{std::string(symbol), std::move(names)})));
  }
  ResolvedTarget target;
  target.candidates = std::move(groups.begin()->second);
  sort_nodes(target.candidates);
  target.node = target.candidates.front();
  return target;
}

tl::expected<std::optional<ResolvedTarget>, CallgraphStoreError> resolve_callee(CallgraphStore& store,
                                                                                std::string_view target_file,
                                                                                std::string_view target_symbol,
                                                                                std::optional<StoreNode> target_node) {
  auto nodes = nodes_in_file_by_name(store, target_file, target_symbol);
  if (!nodes) return tl::unexpected(nodes.error());
  std::erase_if(*nodes, [&](const StoreNode& n) { return n.scoped_name != target_symbol; });
  if (nodes->empty()) {
    // The edge's own node then serves as both the choice and the sole candidate, so a returned
    // target has at least one candidate.
    if (!target_node) return std::nullopt;
    return ResolvedTarget{*target_node, {*target_node}};
  }
  sort_nodes(*nodes);
  // Braced initializers run left to right, so front() is copied before the vector is moved away;
  // the order must stay.
  ResolvedTarget target{nodes->front(), std::move(*nodes)};
  return target;
}

bool node_matches_target(const StoreNode& node, std::string_view target, const std::optional<std::string>& target_key) {
  std::string_view name = node.scoped_name;
  const auto cut = name.rfind("::");
  // Only the last segment is tried: a::Foo::bar matches "bar" and its full name, but not
  // "Foo::bar".
  const bool named = name == target || (cut != std::string_view::npos && name.substr(cut + 2) == target);
  return named && (!target_key || node.file_path == *target_key);
}

}  // namespace qor::callgraph_store
