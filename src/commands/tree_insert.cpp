#include "commands/tree_insert.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "context/context.h"
#include "context/lsp_sync.h"
#include "parser/extract.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::tree_insert {
namespace fs = std::filesystem;
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

tl::expected<ParsedTarget, BridgeResponse> parse_target(const protocol::RawRequest& req, context::AppContext& ctx,
                                                        std::string_view command, const std::string& file,
                                                        LangGate gate) {
  auto resolved = ctx.validate_path(req.id, file);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: file not found: {}", command, file)));
  }
  const std::optional<LangId> lang = parser::detect_lang_from_path(resolved->native());
  if (auto refused = gate(req, *resolved, lang)) return tl::unexpected(std::move(*refused));
  auto text = write_pipeline::read_user_text(*resolved);
  if (!text) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: cannot read file: {}", command, text.error())));
  }
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> ts(ts_parser_new(), &ts_parser_delete);
  const TSLanguage* grammar = parser::grammar_for_lang(*lang);
  std::string why;
  if (!parser::grammar_abi_supported(grammar, &why) || !ts_parser_set_language(ts.get(), grammar)) {
    if (why.empty()) why = "the runtime refused the grammar";
    return tl::unexpected(
        BridgeResponse::error(req.id, "parse_error", fmt::format("{}: grammar init failed: {}", command, why)));
  }
  parser::Tree tree = parser::parse_text(ts.get(), *text);
  if (!tree) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "parse_error", fmt::format("{}: parse failed for {}", command, file)));
  }
  return ParsedTarget{std::move(*resolved), std::move(*text), *lang, std::move(tree)};
}

tl::expected<void, BridgeResponse> write_edit(const protocol::RawRequest& req, context::AppContext& ctx,
                                              std::string_view command, const fs::path& path,
                                              std::string_view new_text, const std::string& op_id, json& body) {
  auto backed = write_pipeline::backup_before_edit(ctx.backups, req.session_or_default(), path,
                                                   fmt::format("{}: pre-edit backup", command), op_id);
  if (!backed) return tl::unexpected(backed.error().to_response(req.id));
  auto outcome = write_pipeline::write_format_validate(path, new_text, ctx.config, req.params);
  if (!outcome) return tl::unexpected(outcome.error().to_response(req.id));
  if (const auto after = write_pipeline::read_user_text(path)) {
    outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *after, req.params);
  }
  write_pipeline::add_outcome_fields(*outcome, body);
  if (*backed) body["backup_id"] = **backed;
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  return {};
}

std::optional<TSNode> find_child_by_kind(TSNode node, std::string_view kind) {
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (ts_node_type(child) == kind) return child;
  }
  return std::nullopt;
}

std::optional<std::string_view> child_text_by_kinds(TSNode node, std::string_view text,
                                                    std::initializer_list<std::string_view> kinds) {
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (std::find(kinds.begin(), kinds.end(), std::string_view(ts_node_type(child))) != kinds.end()) {
      return parser::node_text(child, text);
    }
  }
  return std::nullopt;
}

}  // namespace qor::commands::tree_insert
