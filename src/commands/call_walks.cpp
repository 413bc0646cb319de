/*
 * Connects four call-graph commands to their store queries. Each has a reader that yields
 * CallgraphParams and a handler that passes a small query to answer_walk, which validates the path
 * and hands over to the store's gate. The handlers differ only in that query: callers adds timing
 * and logging, while call_tree and trace_to add bounds that test settings can lower.
 */
#include "commands/call_walks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "callgraph_store/call_tree.h"
#include "callgraph_store/caller_walk.h"
#include "callgraph_store/impact.h"
#include "callgraph_store/trace_to.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"
#include "support/test_knob.h"

namespace qor::commands::call_walks {
namespace {

constexpr std::string_view kCallersLogTarget = "qor::commands::callers";

// QOR_TEST_CALL_TREE_MAX_NODES lowers call_tree's bound on nodes.
std::uint64_t call_tree_node_limit() {
  // The min keeps the setting from raising the bound: a count below kMaxCallTreeNodes is used as
  // it is, a larger one gives kMaxCallTreeNodes.
  return std::min(test_knob::count("QOR_TEST_CALL_TREE_MAX_NODES").value_or(callgraph_store::kMaxCallTreeNodes),
                  callgraph_store::kMaxCallTreeNodes);
}

// QOR_TEST_TRACE_TO_MAX_PATHS lowers trace_to's bound on found paths, and the one on expanded paths
// in proportion.
callgraph_store::TraceToBounds trace_to_bounds() {
  callgraph_store::TraceToBounds bounds;
  // A setting equal to or above the built-in bound is ignored, so it can only tighten the search.
  if (auto found = test_knob::count("QOR_TEST_TRACE_TO_MAX_PATHS"); found && *found < bounds.found) {
    // Must run before bounds.found is overwritten, since it needs the old ratio. With expanded
    // 1000 and found 100, a setting of 7 gives 1000 / 100 * 7 = 70. Dividing first keeps the
    // product from exceeding the original bound.
    bounds.expanded = bounds.expanded / bounds.found * *found;
    bounds.found = *found;
  }
  return bounds;
}

// The road every walk shares: the request's file checked against the project, the store
// requested, then `query(store, path)` answered under `command`.
template <class Query>
BridgeResponse answer_walk(const RawRequest& req, std::string_view command, const CallgraphParams& p,
                           context::AppContext& ctx, Query&& query) {
  // The validation result is passed on unopened, so a rejected path is left to the gate to answer.
  // The query is a template parameter because each command returns a result type of its own.
  return callgraph_store::answer_from_store(
      req.id, command, p.file, ctx.validate_path(req.id, p.file), ctx.callgraph_store_access(),
      [&](callgraph_store::CallgraphStore& store, const std::filesystem::path& path) {
        return query(store, path.string());
      });
}

// The callers walk, timed and logged.
tl::expected<callgraph_store::CallersResult, callgraph_store::CallgraphStoreError> timed_callers(
    callgraph_store::CallgraphStore& store, const std::string& path, const CallgraphParams& p) {
  // A steady clock, so a change of the system time cannot distort the duration. Only the walk is
  // measured, not the path check or the wait for the store.
  const auto started = std::chrono::steady_clock::now();
  auto result = callgraph_store::callers_result(store, path, p.symbol, p.depth);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    // A failed walk has no resolved symbol, so the name from the request is logged; the success
    // line uses the resolved one.
    log::warn(kCallersLogTarget, "callers: '{}' failed after {}ms: {}", p.symbol, ms, result.error().message());
  } else {
    log::info(kCallersLogTarget, "callers: '{}' in {} \u2192 {} sites in {}ms", result->symbol, path,
              result->total_callers, ms);
  }
  return result;
}

}  // namespace

tl::expected<CallgraphParams, BridgeResponse> read_callers_params(const RawRequest& req) {
  return params::read_callgraph_params(req, "callers");
}

tl::expected<CallgraphParams, BridgeResponse> read_call_tree_params(const RawRequest& req) {
  return params::read_callgraph_params(req, "call_tree");
}

tl::expected<CallgraphParams, BridgeResponse> read_impact_params(const RawRequest& req) {
  return params::read_callgraph_params(req, "impact");
}

tl::expected<CallgraphParams, BridgeResponse> read_trace_to_params(const RawRequest& req) {
  return params::read_callgraph_params(req, "trace_to");
}

BridgeResponse handle_callers(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx) {
  return answer_walk(req, "callers", p, ctx, [&](callgraph_store::CallgraphStore& store, const std::string& path) {
    return timed_callers(store, path, p);
  });
}

BridgeResponse handle_call_tree(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx) {
  return answer_walk(req, "call_tree", p, ctx, [&](callgraph_store::CallgraphStore& store, const std::string& path) {
    // The node limit is worked out again for each request, as are the bounds in handle_trace_to.
    return callgraph_store::call_tree_result(store, path, p.symbol, p.depth, call_tree_node_limit());
  });
}

BridgeResponse handle_impact(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx) {
  return answer_walk(req, "impact", p, ctx, [&](callgraph_store::CallgraphStore& store, const std::string& path) {
    return callgraph_store::impact_result(store, path, p.symbol, p.depth);
  });
}

BridgeResponse handle_trace_to(const RawRequest& req, const CallgraphParams& p, context::AppContext& ctx) {
  return answer_walk(req, "trace_to", p, ctx, [&](callgraph_store::CallgraphStore& store, const std::string& path) {
    return callgraph_store::trace_to_result(store, path, p.symbol, p.depth, trace_to_bounds());
  });
}

}  // namespace qor::commands::call_walks
