#include "commands/lsp_goto_definition.h"

#include "commands/lsp_position.h"
#include "context/context.h"

namespace qor::commands::lsp_goto_definition {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "lsp_goto_definition";

// A LocationLink's place: its target URI with its target selection range.
std::optional<json> link_entry(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto u = v.find("targetUri");
  auto full = v.find("targetRange");
  auto sel = v.find("targetSelectionRange");
  if (u == v.end() || !u->is_string() || full == v.end() || sel == v.end()) return std::nullopt;
  if (!lsp::edits::decode_range(*full)) return std::nullopt;
  if (auto o = v.find("originSelectionRange"); o != v.end() && !o->is_null() && !lsp::edits::decode_range(*o))
    return std::nullopt;
  auto range = lsp::edits::decode_range(*sel);
  if (!range) return std::nullopt;
  return lsp_position::place_json(u->get<std::string>(), *range);
}

}  // namespace

tl::expected<json, std::string> definition_entries(const json& result) {
  json out = json::array();
  if (result.is_null()) return out;
  if (auto one = lsp_position::decode_location(result)) {
    out.push_back(lsp_position::place_json(one->uri, one->range));
    return out;
  }
  if (result.is_array()) {
    bool all_locations = true;
    for (const auto& e : result) {
      auto l = lsp_position::decode_location(e);
      if (!l) {
        all_locations = false;
        break;
      }
      out.push_back(lsp_position::place_json(l->uri, l->range));
    }
    if (all_locations) return out;
    out = json::array();
    bool all_links = true;
    for (const auto& e : result) {
      auto l = link_entry(e);
      if (!l) {
        all_links = false;
        break;
      }
      out.push_back(std::move(*l));
    }
    if (all_links) return out;
  }
  return tl::unexpected(std::string("data did not match any variant of untagged enum GotoDefinitionResponse"));
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto target = lsp_position::read_and_prepare(req, ctx, kCommand, lsp_position::ZeroColumn::AsOne);
  if (!target) return std::move(target.error());
  auto result = lsp_position::request(*target, "textDocument/definition");
  if (!result) return lsp_position::request_failed(req, kCommand, result.error());
  auto entries = definition_entries(*result);
  if (!entries) return lsp_position::request_failed(req, kCommand, lsp::LspError::json(entries.error()));
  return BridgeResponse::success(req.id, json{{"definitions", std::move(*entries)}});
}

}  // namespace qor::commands::lsp_goto_definition
