/*
 * Reads the one required parameter and leaves the inspection itself to inspect_file, which gets
 * the manager, the configuration and a path check tied to this request's id. The handler only
 * wraps the outcome: the report is moved unchanged into a success, and an error becomes the answer
 * for the same id.
 */
#include "commands/lsp_inspect.h"

#include "commands/params.h"
#include "context/context.h"
#include "lsp/setup_report.h"
#include "lsp/module.h"

namespace qor::commands::lsp_inspect {

using protocol::BridgeResponse;

namespace {
constexpr std::string_view kCommand = "lsp_inspect";
}  // namespace

tl::expected<InspectParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Decoder);
  InspectParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const InspectParams& p, context::AppContext& ctx) {
  auto report = lsp::setup_report::inspect_file(*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id), p.file);
  if (!report) return report.error().to_response(req.id);
  return BridgeResponse::success(req.id, std::move(*report));
}

}  // namespace qor::commands::lsp_inspect
