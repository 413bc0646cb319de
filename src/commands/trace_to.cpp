#include "commands/trace_to.h"

#include "commands/callgraph_store_adapter.h"
#include "context/context.h"

namespace qor::commands::trace_to {

namespace adapter = callgraph_store_adapter;
using protocol::BridgeResponse;

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  constexpr std::string_view kCommand = "trace_to";
  auto params = adapter::read_params(req, kCommand);
  if (!params) return std::move(params.error());
  auto path = adapter::check_callgraph_path(ctx, req.id, params->file);
  if (!path) return std::move(path.error());
  auto store = adapter::request_store(ctx, req.id, kCommand);
  if (!store) return std::move(store.error());
  auto result = adapter::trace_to_result(**store, path->string(), params->symbol, params->depth);
  if (!result) return adapter::store_error_response(req.id, kCommand, result.error());
  return BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::trace_to
