#include "commands/lsp_prepare_rename.h"

#include <fmt/format.h>

#include "commands/lsp_position.h"
#include "context/context.h"
#include "write_pipeline/file_write.h"

namespace qor::commands::lsp_prepare_rename {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "lsp_prepare_rename";
constexpr std::string_view kCannotRename = "Cannot rename this element";

json cannot_rename() { return json{{"can_rename", false}, {"reason", kCannotRename}}; }

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

json default_behavior(std::string_view text, lsp::edits::Position sent) {
  auto line = lsp::edits::line_content(text, sent.line);
  if (line && !line->empty() && line->back() == '\r') line->remove_suffix(1);
  if (!line || line->empty()) return json{{"can_rename", true}};
  std::size_t cursor = lsp::edits::utf16_column_to_byte(*line, sent.character);
  std::size_t start = cursor, end = cursor;
  while (start > 0 && identifier_byte((*line)[start - 1])) --start;
  while (end < line->size() && identifier_byte((*line)[end])) ++end;
  if (start >= end) return json{{"can_rename", true}};
  // The identifier is ASCII, but the text before it need not be: columns count UTF-16 units.
  const std::uint32_t first = lsp::edits::byte_to_utf16_column(*line, start);
  const std::uint32_t last = lsp::edits::byte_to_utf16_column(*line, end);
  lsp::edits::Range r{{sent.line, first}, {sent.line, last}};
  return json{{"can_rename", true},
              {"placeholder", std::string(line->substr(start, end - start))},
              {"range", lsp_position::range_json(r)}};
}

}  // namespace

tl::expected<json, std::string> build_result(const std::filesystem::path& path, lsp::edits::Position sent,
                                             const json& answer, bool& shape_error) {
  // The answer's shape is decided before the file is read, as the request's decoding would.
  std::optional<lsp::edits::Range> bare = lsp::edits::decode_range(answer);
  std::optional<lsp::edits::Range> with_placeholder;
  std::optional<bool> default_rename;
  if (!bare && answer.is_object()) {
    auto r = answer.find("range");
    auto ph = answer.find("placeholder");
    if (r != answer.end() && ph != answer.end() && ph->is_string()) with_placeholder = lsp::edits::decode_range(*r);
    if (auto d = answer.find("defaultBehavior"); !with_placeholder && d != answer.end() && d->is_boolean())
      default_rename = d->get<bool>();
  }
  shape_error = !bare && !with_placeholder && !default_rename;
  if (shape_error)
    return tl::unexpected(std::string("data did not match any variant of untagged enum PrepareRenameResponse"));
  auto text = write_pipeline::read_user_text(path);
  if (!text) return tl::unexpected(text.error());
  if (bare) {
    std::size_t a = lsp::edits::position_to_offset_lenient(*text, bare->start);
    std::size_t b = lsp::edits::position_to_offset_lenient(*text, bare->end);
    return json{{"can_rename", true},
                {"placeholder", a < b ? text->substr(a, b - a) : std::string()},
                {"range", lsp_position::range_json(*bare)}};
  }
  if (with_placeholder)
    return json{{"can_rename", true},
                {"placeholder", answer.at("placeholder")},
                {"range", lsp_position::range_json(*with_placeholder)}};
  return *default_rename ? default_behavior(*text, sent) : cannot_rename();
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto target = lsp_position::read_and_prepare(req, ctx, kCommand, lsp_position::ZeroColumn::Refuse);
  if (!target) return std::move(target.error());
  auto result = lsp_position::request(*target, "textDocument/prepareRename");
  // A server that cannot or will not say is a "no" for the agent, never an error.
  if (!result || result->is_null()) return BridgeResponse::success(req.id, cannot_rename());
  bool shape_error = false;
  const json& at = target->params["position"];
  auto built = build_result(target->canonical, {at["line"].get<std::uint32_t>(), at["character"].get<std::uint32_t>()},
                            *result, shape_error);
  if (!built && shape_error) return BridgeResponse::success(req.id, cannot_rename());
  if (!built)
    return BridgeResponse::error(req.id, "lsp_error",
                                 fmt::format("{}: failed to interpret response: {}", kCommand, built.error()));
  return BridgeResponse::success(req.id, std::move(*built));
}

}  // namespace qor::commands::lsp_prepare_rename
