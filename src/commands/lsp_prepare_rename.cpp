/*
 * Asks the file's server whether the symbol can be renamed and turns its answer into a yes with
 * text and range, or a fixed no. Faults met while preparing the target, such as a column of 0,
 * remain errors; from the request on, only a file that cannot be read is one.
 */
#include "commands/lsp_prepare_rename.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "lsp/position_request.h"
#include "write_pipeline/file_write.h"
#include "lsp/module.h"

namespace qor::commands::lsp_prepare_rename {

using protocol::BridgeResponse;
namespace position_request = lsp::position_request;

namespace {
constexpr std::string_view kCommand = "lsp_prepare_rename";
}  // namespace

tl::expected<position_request::PositionParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return params::read_position_params(req, kCommand);
}

BridgeResponse handle(const protocol::RawRequest& req, const position_request::PositionParams& p,
                      context::AppContext& ctx) {
  auto target = position_request::prepare({*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)}, kCommand,
                                          p, position_request::ZeroColumn::Refuse);
  if (!target) return target.error().to_response(req.id);
  auto result = position_request::request(*target, "textDocument/prepareRename");
  // A server that cannot or will not say is a "no" for the agent, never an error.
  if (!result || result->is_null()) return BridgeResponse::success(req.id, position_request::cannot_rename());
  // An answer whose shape is not recognised counts as a no, just like a null one.
  auto shape = position_request::rename_shape(*result);
  if (!shape) return BridgeResponse::success(req.id, position_request::cannot_rename());
  // The file's text is read only after the server has agreed, since rename_result needs it along
  // with the answer and the requested position.
  auto text = write_pipeline::read_user_text(target->canonical);
  if (!text) {
    return BridgeResponse::error(req.id, "lsp_error",
                                 fmt::format("{}: failed to interpret response: {}", kCommand, text.error()));
  }
  return BridgeResponse::success(req.id, position_request::rename_result(*shape, *result, *text, target->position));
}

}  // namespace qor::commands::lsp_prepare_rename
