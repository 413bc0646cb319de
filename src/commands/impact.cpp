#include "commands/impact.h"

#include "commands/callgraph_store_adapter.h"
#include "context/context.h"

namespace qor::commands::impact {
namespace {

namespace adapter = callgraph_store_adapter;
constexpr std::string_view kCommand = "impact";

}  // namespace

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto params = adapter::read_params(req, kCommand);
  if (!params) return std::move(params.error());
  auto path = adapter::check_callgraph_path(ctx, req.id, params->file);
  if (!path) return std::move(path.error());
  auto store = adapter::request_store(ctx, req.id, kCommand);
  if (!store) return std::move(store.error());
  auto result = adapter::impact_result(**store, path->string(), params->symbol, params->depth);
  if (!result) return adapter::store_error_response(req.id, kCommand, result.error());
  return protocol::BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::impact
