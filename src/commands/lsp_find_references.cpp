#include "commands/lsp_find_references.h"

#include "commands/lsp_position.h"
#include "context/context.h"

namespace qor::commands::lsp_find_references {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {
constexpr std::string_view kCommand = "lsp_find_references";
}  // namespace

tl::expected<json, std::string> location_entries(const json& result) {
  json out = json::array();
  if (result.is_null()) return out;
  if (!result.is_array()) return tl::unexpected(std::string("invalid type: expected a sequence of Location"));
  for (const auto& e : result) {
    auto l = lsp_position::decode_location(e);
    if (!l) return tl::unexpected(std::string("invalid type: expected struct Location"));
    out.push_back(lsp_position::place_json(l->uri, l->range));
  }
  return out;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  bool include_declaration = true;
  auto target = lsp_position::read_and_prepare(req, ctx, kCommand, lsp_position::ZeroColumn::Refuse,
                                               [&](params::Reader& in) {
                                                 in.optional("include_declaration", include_declaration);
                                               });
  if (!target) return std::move(target.error());
  target->params["context"] = json{{"includeDeclaration", include_declaration}};
  auto result = lsp_position::request(*target, "textDocument/references");
  if (!result) return lsp_position::request_failed(req, kCommand, result.error());
  auto entries = location_entries(*result);
  if (!entries) return lsp_position::request_failed(req, kCommand, lsp::LspError::json(entries.error()));
  const std::size_t total = entries->size();
  return BridgeResponse::success(req.id, json{{"references", std::move(*entries)}, {"total", total}});
}

}  // namespace qor::commands::lsp_find_references
