/*
 * Asks the language server where the symbol at a position is defined and returns the places under
 * "definitions". Parameter reading is the shared position reader, as the request has no options of
 * its own.
 */
#include "commands/lsp_goto_definition.h"

#include "commands/params.h"
#include "context/context.h"
#include "lsp/position_request.h"
#include "lsp/module.h"

namespace qor::commands::lsp_goto_definition {

using nlohmann::json;
using protocol::BridgeResponse;
namespace position_request = lsp::position_request;

namespace {
constexpr std::string_view kCommand = "lsp_goto_definition";
}  // namespace

tl::expected<position_request::PositionParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return params::read_position_params(req, kCommand);
}

BridgeResponse handle(const protocol::RawRequest& req, const position_request::PositionParams& p,
                      context::AppContext& ctx) {
  // A zero column is accepted and treated as column one.
  auto result = position_request::ask({*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)}, kCommand, p,
                                      position_request::ZeroColumn::AsOne, "textDocument/definition");
  if (!result) return result.error().to_response(req.id);
  auto entries = position_request::definition_entries(*result);
  // The server answered, but its result could not be turned into entries; this is reported as a
  // failed request, not as an empty list.
  if (!entries) {
    return position_request::request_failed(kCommand, lsp::LspError::json(entries.error())).to_response(req.id);
  }
  return BridgeResponse::success(req.id, json{{"definitions", std::move(*entries)}});
}

}  // namespace qor::commands::lsp_goto_definition
