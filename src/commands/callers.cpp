#include "commands/callers.h"

#include <chrono>

#include "commands/callgraph_store_adapter.h"
#include "context/context.h"
#include "support/log.h"

namespace qor::commands::callers {
namespace {

namespace adapter = callgraph_store_adapter;
constexpr std::string_view kCommand = "callers";
constexpr std::string_view kLogTarget = "qor::commands::callers";

}  // namespace

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto params = adapter::read_params(req, kCommand);
  if (!params) return params.error();
  auto path = adapter::check_callgraph_path(ctx, req.id, params->file);
  if (!path) return path.error();
  auto store = adapter::request_store(ctx, req.id, kCommand);
  if (!store) return store.error();

  const auto started = std::chrono::steady_clock::now();
  auto result = adapter::callers_result(**store, path->string(), params->symbol, params->depth);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    log::warn(kLogTarget, "callers: '{}' failed after {}ms: {}", params->symbol, ms, result.error().message());
    return adapter::store_error_response(req.id, kCommand, result.error());
  }
  log::info(kLogTarget, "callers: '{}' in {} \u2192 {} sites in {}ms", result->symbol, path->string(),
            result->total_callers, ms);
  return protocol::BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::callers
