/*
 * Builds the tree of calls below one symbol, depth first. call_tree_result resolves the root;
 * build_call_tree_node gathers a node's calls, decides whether they fit the depth and the budget,
 * and has add_children recurse into the callees that resolve. The whole walk shares two pieces of
 * state: the set of nodes on the current path, which stops cycles and is undone on the way back,
 * and the node budget, which only grows. Cut marks add up from child to parent, so the root's
 * totals cover the tree.
 */
#include "callgraph_store/call_tree.h"

#include <algorithm>
#include <tuple>
#include <variant>

#include "callgraph_store/call_sites.h"
#include "callgraph_store/queries.h"

namespace qor::callgraph_store {
namespace {

// One callee entry of a tree node: a resolved edge or a call the store left unresolved.
using CalleeEntry = std::variant<CallEdge, UnresolvedCall>;

std::uint64_t entry_byte(const CalleeEntry& e) {
  return std::visit([](const auto& v) { return v.byte_start; }, e);
}
std::uint32_t entry_line(const CalleeEntry& e) {
  return std::visit([](const auto& v) { return v.line; }, e);
}

// A resolved edge is keyed by its target's file and symbol, an unresolved call by its bare name.
// Two calls of one function on the same line therefore share a key and become one entry.
std::tuple<std::string, std::uint32_t, std::string> entry_key(const CalleeEntry& e) {
  if (const auto* edge = std::get_if<CallEdge>(&e)) {
    return {edge->source.file_path, edge->line, edge->target_file + "::" + edge->target_symbol};
  }
  const auto& call = std::get<UnresolvedCall>(e);
  return {call.source.file_path, call.line, call.name};
}

CallTreeNode leaf(std::string name, std::string file, std::uint32_t line, std::string provenance) {
  CallTreeNode node;
  node.name = std::move(name);
  node.file = std::move(file);
  node.line = line;
  node.provenance = std::move(provenance);
  return node;
}

// Every call the node's declarations make, resolved or not, in source order, one per call site.
tl::expected<std::vector<CalleeEntry>, CallgraphStoreError> callee_entries(CallgraphStore& store,
                                                                          const ResolvedTarget& spec) {
  std::vector<CalleeEntry> entries;
  for (const auto& candidate : spec.candidates) {
    auto callees = callees_of(store, candidate);
    if (!callees) return tl::unexpected(callees.error());
    for (auto& edge : *callees) entries.emplace_back(std::move(edge));
    auto unresolved = unresolved_calls_of(store, candidate);
    if (!unresolved) return tl::unexpected(unresolved.error());
    for (auto& call : *unresolved) entries.emplace_back(std::move(call));
  }
  // The sort is stable, so entries at an equal position keep the order they were gathered in. It
  // has to run before the removal of repeats below, which keeps the first entry of each key and so
  // the earliest in the source.
  std::stable_sort(entries.begin(), entries.end(), [](const CalleeEntry& a, const CalleeEntry& b) {
    return std::pair(entry_byte(a), entry_line(a)) < std::pair(entry_byte(b), entry_line(b));
  });
  std::set<std::tuple<std::string, std::uint32_t, std::string>> seen;
  std::erase_if(entries, [&](const CalleeEntry& e) { return !seen.insert(entry_key(e)).second; });
  return entries;
}

// The node's children, one per entry: leaves for calls that lead nowhere the store can name,
// subtrees for the rest.
tl::expected<void, CallgraphStoreError> add_children(CallgraphStore& store, CallTreeNode& node,
                                                     std::vector<CalleeEntry> entries, std::uint32_t max_depth,
                                                     std::uint32_t level, OnPath& on_path, CallTreeBudget& budget) {
  for (auto& entry : entries) {
    if (auto* call = std::get_if<UnresolvedCall>(&entry)) {
      // With no target known, the leaf carries the calling file and the line of the call.
      node.children.push_back(leaf(std::move(call->name), call->source.file_path, call->line, ""));
      continue;
    }
    auto& edge = std::get<CallEdge>(entry);
    // Only edge.target is moved away here; the other fields of the edge are still read below.
    auto callee = resolve_callee(store, edge.target_file, edge.target_symbol, std::move(edge.target));
    if (!callee) return tl::unexpected(callee.error());
    if (!*callee) {
      node.children.push_back(leaf(edge.target_symbol, edge.target_file, edge.line, edge.provenance));
      continue;
    }
    auto child = build_call_tree_node(store, **callee, max_depth, level + 1, on_path, budget);
    if (!child) return tl::unexpected(child.error());
    // The child is built without knowing which edge led to it, so the parent fills this in.
    child->provenance = edge.provenance;
    // Two children that each leave 3 calls unlisted give this node a `truncated` of 6.
    node.depth_limited = node.depth_limited || child->depth_limited;
    node.truncated += child->truncated;
    node.children.push_back(std::move(*child));
  }
  return {};
}

}  // namespace

nlohmann::json CallTreeNode::to_json() const {
  nlohmann::json kids = nlohmann::json::array();
  for (const auto& child : children) kids.push_back(child.to_json());
  nlohmann::json out = {{"name", name},
                        {"file", file},
                        {"line", line},
                        {"resolved", resolved},
                        {"children", std::move(kids)},
                        {"depth_limited", depth_limited},
                        {"truncated", truncated}};
  // A node without a signature has no such key, rather than a null.
  if (signature) out["signature"] = *signature;
  add_provenance_fields(out, provenance);
  return out;
}

tl::expected<CallTreeNode, CallgraphStoreError> build_call_tree_node(CallgraphStore& store, const ResolvedTarget& spec,
                                                                     std::uint32_t max_depth, std::uint32_t level,
                                                                     OnPath& on_path, CallTreeBudget& budget) {
  CallTreeNode node;
  node.name = spec.node.scoped_name;
  node.file = spec.node.file_path;
  node.line = spec.node.start_line;
  node.signature = spec.node.signature;
  node.resolved = true;
  const std::pair<std::string, std::string> key{spec.node.file_path, spec.node.scoped_name};
  // The key found here belongs to the ancestor, so this return must leave it in the set.
  if (on_path.contains(key)) return node;  // a call back into an ancestor
  on_path.insert(key);

  // Each exit after the insert passes through here, on failure too, so the key leaves the path and
  // a sibling branch can expand the same symbol again.
  auto finish = [&](tl::expected<void, CallgraphStoreError> status) -> tl::expected<CallTreeNode, CallgraphStoreError> {
    on_path.erase(key);
    if (!status) return tl::unexpected(status.error());
    return std::move(node);
  };

  auto entries = callee_entries(store, spec);
  if (!entries) return finish(tl::unexpected(entries.error()));
  // The cut depends only on the walk order, so the same store cuts the same tree each time.
  const bool expand = level < max_depth && budget.nodes + entries->size() <= budget.limit;
  // All the entries are charged before a child is built, so deeper nodes already see the siblings
  // still to come. With a limit of 2000 and 1990 nodes counted, a node with 10 calls is expanded
  // and one with 11 is not.
  if (expand) budget.nodes += entries->size();
  if (!expand) {
    // A node that makes no calls is a true leaf, so reaching the limit there does not mark it as
    // cut.
    node.depth_limited = !entries->empty();
    node.truncated = entries->size();
    return finish({});
  }
  // add_children runs to its end before `finish` erases the key, so this node counts as an
  // ancestor during the whole descent.
  return finish(add_children(store, node, std::move(*entries), max_depth, level, on_path, budget));
}

tl::expected<CallTreeNode, CallgraphStoreError> call_tree_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 std::uint64_t node_limit) {
  auto target = resolve_target(store, path, symbol);
  if (!target) return tl::unexpected(target.error());
  OnPath on_path;
  // The count starts at 1 for the root, which is not among the entries of any parent.
  CallTreeBudget budget{1, node_limit};
  return build_call_tree_node(store, *target, depth, 0, on_path, budget);
}

}  // namespace qor::callgraph_store
