// What the store-backed call-graph commands share: one parameter convention, the path check, the
// answers for a store that cannot answer (building, none, failed), the resolution of a (file,
// symbol) to its store nodes, call-site de-duplication, the provenance fields, and the caller walk
// that `callers` and `impact` both run.
//
// Main thread only; each store read takes the store's lock for its own statement.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/store.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::callgraph_store_adapter {

using callgraph_store::CallEdge;
using callgraph_store::CallgraphStore;
using callgraph_store::CallgraphStoreError;
using callgraph_store::StoreNode;

// --- Parameters ---

struct CallgraphParams {
  std::string file;
  std::string symbol;
  std::string third;                   // toSymbol of trace_to_symbol, expression of trace_data
  std::optional<std::string> to_file;  // trace_to_symbol only
  std::uint32_t depth = 0;
};

// Reads the command's parameters: its required strings in order (a value of another type is
// missing), then `depth`, used only as a non-negative JSON integer and capped. `command` is one of
// callers, call_tree, impact, trace_to, trace_to_symbol, trace_data.
tl::expected<CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req,
                                                                    std::string_view command);

// --- The gate ---

// The project's path rules, then "path_outside_project_root" for a path that does not lie under the
// canonical root. Yields the validated path, not the canonical one.
tl::expected<std::filesystem::path, protocol::BridgeResponse> check_callgraph_path(const context::AppContext& ctx,
                                                                                   std::string_view request_id,
                                                                                   std::string_view path);
protocol::BridgeResponse building_response(std::string_view request_id, std::string_view command);
protocol::BridgeResponse no_store_response(std::string_view request_id, std::string_view command, bool read_only);
// By kind: unavailable, stale, an extraction's own shared error, or "callgraph_store_error".
protocol::BridgeResponse store_error_response(std::string_view request_id, std::string_view command,
                                              const CallgraphStoreError& error);

// Asks the context for the store and turns every outcome but Ready into the command's answer.
tl::expected<callgraph_store::StoreHandle, protocol::BridgeResponse> request_store(context::AppContext& ctx,
                                                                                   std::string_view request_id,
                                                                                   std::string_view command);

// The road of a command that needs nothing but its parameters and the ready store: read them, check
// the path, request the store, then answer `work`'s body, or its store error under the command's name.
using StoreWork = std::function<tl::expected<nlohmann::json, CallgraphStoreError>(
    CallgraphStore& store, const std::filesystem::path& path, const CallgraphParams& params)>;
protocol::BridgeResponse answer_from_store(const protocol::RawRequest& req, context::AppContext& ctx,
                                           std::string_view command, const StoreWork& work);

// --- Targets ---

// The node a command starts from, with every node of its file sharing its scoped name (overload
// declarations), in (scoped name, start line, end line) order; `node` is the first.
struct ResolvedTarget {
  StoreNode node;
  std::vector<StoreNode> candidates;
};

// A path beginning with "/" as it is, anything else joined to the store's root; canonical when
// that works.
std::filesystem::path absolute_in_root(const CallgraphStore& store, std::string_view path);

// symbol_not_found (with the file's absolute path) or ambiguous_symbol (the scoped names in byte
// order) come back as Extraction errors.
tl::expected<ResolvedTarget, CallgraphStoreError> resolve_target(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol);
// Where an edge leads: the target file's nodes with exactly that scoped name, else the edge's own
// target node, else nothing.
tl::expected<std::optional<ResolvedTarget>, CallgraphStoreError> resolve_callee(
    CallgraphStore& store, std::string_view target_file, std::string_view target_symbol,
    std::optional<StoreNode> target_node);

// Drops every row whose call site (calling file, line, target file, target symbol) came before.
std::vector<CallEdge> dedupe_call_sites(std::vector<CallEdge> rows);

// "approximate" and "resolved_by" for a heuristic edge; nothing for the resolver's own.
void add_provenance_fields(nlohmann::json& object, std::string_view provenance);

// --- The caller walk ---

using VisitedTargets = std::set<std::pair<std::string, std::string>>;

// Distinct call sites (calling file, target file, target symbol, line) among the rows.
std::uint64_t count_distinct_callers(std::vector<CallEdge> rows);

// Depth-first: each caller row is followed by its own callers' rows, down to `max_depth` levels; a
// target is expanded once. At the last level each caller's own call sites are counted into
// `truncated` (and set `depth_limited`) instead of being listed.
tl::expected<void, CallgraphStoreError> collect_callers(CallgraphStore& store, const std::string& file,
                                                        const std::string& symbol, std::uint32_t max_depth,
                                                        std::uint32_t level, VisitedTargets& visited,
                                                        std::vector<CallEdge>& out, bool& depth_limited,
                                                        std::uint64_t& truncated);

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

  // Sites grouped by calling file in byte order; inside a group, walk order.
  nlohmann::json to_json() const;
};

// Depth 0 walks as 1.
tl::expected<CallersResult, CallgraphStoreError> callers_result(CallgraphStore& store, std::string_view path,
                                                                std::string_view symbol, std::uint32_t depth);

// --- What a change affects ---

struct ImpactCaller {
  CallEdge edge;                      // the calling node is `edge.source`
  std::optional<std::string> call_expression;  // the calling line as it reads now, trimmed
  std::vector<std::string> parameters;
};

struct ImpactResult {
  StoreNode target;
  std::vector<std::string> parameters;
  std::vector<ImpactCaller> callers;  // by calling file, then line
  std::uint64_t affected_files = 0;
  bool depth_limited = false;
  std::uint64_t truncated = 0;

  nlohmann::json to_json() const;
};

// The callers walk, each site with its caller's parameters and calling line (each caller file read
// once). Depth 0 walks as 1.
tl::expected<ImpactResult, CallgraphStoreError> impact_result(CallgraphStore& store, std::string_view path,
                                                              std::string_view symbol, std::uint32_t depth);

// The 1-based line `line` (0 counts as 1) of `text` without its line end, trimmed; none when the
// text has fewer lines.
std::optional<std::string> line_of(std::string_view text, std::uint32_t line);

// --- The call tree ---

// One node of `call_tree`'s answer: a resolved node, an unresolved call, or a call whose target
// the store cannot name.
struct CallTreeNode {
  std::string name;
  std::string file;
  std::uint32_t line = 0;
  std::optional<std::string> signature;
  bool resolved = false;
  std::string provenance;  // of the edge the parent calls this node by; empty on the root
  std::vector<CallTreeNode> children;
  bool depth_limited = false;
  std::uint64_t truncated = 0;

  nlohmann::json to_json() const;
};

// A hub function reached along many paths would otherwise be expanded again under each: a node
// whose children would take the answer past this many nodes is built as at the depth limit (its
// calls counted, not listed).
inline constexpr std::uint64_t kMaxCallTreeNodes = 2000;

using OnPath = std::set<std::pair<std::string, std::string>>;

struct CallTreeBudget {
  std::uint64_t nodes = 1;  // in the answer so far, the root included
  std::uint64_t limit = kMaxCallTreeNodes;
};

// Builds a node and its subtree; a call back into a node on the current path is cut.
tl::expected<CallTreeNode, CallgraphStoreError> build_call_tree_node(CallgraphStore& store, const ResolvedTarget& spec,
                                                                     std::uint32_t max_depth, std::uint32_t level,
                                                                     OnPath& on_path, CallTreeBudget& budget);
// Depth 0 gives the root alone.
tl::expected<CallTreeNode, CallgraphStoreError> call_tree_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 std::uint64_t node_limit = kMaxCallTreeNodes);

// --- Paths from entry points ---

struct TraceHop {
  StoreNode node;
  std::string provenance;  // of the call from the previous hop into this one; empty on the first
  bool is_entry_point = false;
};

struct TraceToResult {
  std::string target_symbol;
  std::string target_file;
  std::vector<std::vector<TraceHop>> paths;  // entry point first
  std::uint64_t entry_points_found = 0;
  bool max_depth_reached = false;
  std::uint64_t truncated_paths = 0;

  nlohmann::json to_json() const;
};

// The search enumerates paths, which grow exponentially on dense code: it stops (and reports
// `max_depth_reached`) after this many found or this many expanded paths.
struct TraceToBounds {
  std::uint64_t found = 1000;
  std::uint64_t expanded = 10000;
};

// Depth 0 searches with 10.
tl::expected<TraceToResult, CallgraphStoreError> trace_to_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 TraceToBounds bounds = {});

// --- Reaching one symbol from another ---

// The scoped name equals the target, or its last "::" segment does; with a key, the file too.
bool node_matches_target(const StoreNode& node, std::string_view target, const std::optional<std::string>& target_key);

}  // namespace qor::commands::callgraph_store_adapter
