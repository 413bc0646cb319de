/*
 * Sends a references request for one position to the language server and returns the places it
 * names. The reader fills in the position and the declaration flag; the handler adds that flag to
 * the request, then converts the reply into entries with a count. A failed request and a reply
 * that cannot be converted both end as error responses.
 */
#include "commands/lsp_find_references.h"

#include "commands/params.h"
#include "context/context.h"
#include "lsp/position_request.h"
#include "lsp/module.h"

namespace qor::commands::lsp_find_references {

using nlohmann::json;
using protocol::BridgeResponse;
namespace position_request = lsp::position_request;

namespace {
constexpr std::string_view kCommand = "lsp_find_references";
}  // namespace

tl::expected<ReferencesParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  params::Reader in(req, req.params, std::string(kCommand), params::Wording::Decoder);
  ReferencesParams p;
  position_request::read_position(in, p.position);
  in.optional("include_declaration", p.include_declaration);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const ReferencesParams& p, context::AppContext& ctx) {
  // A zero column is refused here, whereas go-to-definition takes it as one.
  auto result = position_request::ask_places({*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)}, kCommand,
                                      p.position, position_request::ZeroColumn::Refuse, "textDocument/references",
                                      [&](json_writer::ObjectWriter& w) {
                                        // The protocol requires this context object for
                                        // references, beyond the usual document and position.
                                        w.object("context", [&](json_writer::ObjectWriter& c) {
                                          c.member("includeDeclaration", p.include_declaration);
                                        });
                                      });
  if (!result) return result.error().to_response(req.id);
  auto entries = position_request::location_entries(*result);
  if (!entries) {
    return position_request::request_failed(kCommand, lsp::LspError::json(entries.error())).to_response(req.id);
  }
  auto out = BridgeResponse::success(req.id, json{{"total", entries->count}});
  // The entries are already serialised JSON text, so they travel beside the body instead of being
  // parsed back into it.
  out.written.emplace("references", std::move(entries->json));
  return out;
}

}  // namespace qor::commands::lsp_find_references
