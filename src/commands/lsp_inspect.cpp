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

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Decoder);
  std::string file;
  in.required("file", file);
  if (!in) return in.error(req.id);
  auto report = lsp::setup_report::inspect_file(*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id), file);
  if (!report) return report.error().to_response(req.id);
  return BridgeResponse::success(req.id, std::move(*report));
}

}  // namespace qor::commands::lsp_inspect
