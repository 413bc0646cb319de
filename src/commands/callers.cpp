/*
 * Answers who calls a symbol: read_params yields the parameters, and handle validates the path and
 * lets the store's gate run walk. walk times the query, logs its outcome and returns the result
 * unchanged, so logging never alters the answer.
 */
#include "commands/callers.h"

#include <chrono>
#include <filesystem>

#include "callgraph_store/caller_walk.h"
#include "callgraph_store/gate.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"

namespace qor::commands::callers {
namespace {

// Used both for reading the parameters and for answering, so that the two report under the same
// name.
constexpr std::string_view kCommand = "callers";
constexpr std::string_view kLogTarget = "qor::commands::callers";

// The walk, timed and logged.
tl::expected<callgraph_store::CallersResult, callgraph_store::CallgraphStoreError> walk(
    callgraph_store::CallgraphStore& store, const std::string& path, const callgraph_store::CallgraphParams& params) {
  const auto started = std::chrono::steady_clock::now();
  auto result = callgraph_store::callers_result(store, path, params.symbol, params.depth);
  // Taken before the outcome is tested, so failures are logged with their duration too.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    // Without a result only the requested name is known; on success the resolved symbol is logged
    // instead.
    log::warn(kLogTarget, "callers: '{}' failed after {}ms: {}", params.symbol, ms, result.error().message());
  } else {
    log::info(kLogTarget, "callers: '{}' in {} \u2192 {} sites in {}ms", result->symbol, path, result->total_callers,
              ms);
  }
  return result;
}

}  // namespace

tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req) {
  return params::read_callgraph_params(req, kCommand);
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx) {
  return callgraph_store::answer_from_store(
      req.id, kCommand, p.file, ctx.validate_path(req.id, p.file),
      ctx.callgraph_store_access(),
      [&](callgraph_store::CallgraphStore& store, const std::filesystem::path& path) {
        return walk(store, path.string(), p);
      });
}

}  // namespace qor::commands::callers
