/*
 * Supplies the front and back halves of an edit that inserts text at a place in a syntax tree.
 * parse_target turns a request's file into text, language, parser and tree; the calling command
 * picks a place in that tree and builds the new text; write_edit then records syntax verdicts,
 * backs the file up, writes it and fills in the response. The parser travels with the tree because
 * write_edit uses it again for an incremental reparse. The edit's offsets and the tree must both
 * belong to the text that parse_target read.
 */
#include "commands/tree_insert.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "context/context.h"
#include "context/lsp_sync.h"
#include "parser/extract.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"
#include "write_pipeline/syntax.h"

namespace qor::commands::tree_insert {
namespace fs = std::filesystem;
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

// Tree-sitter wants a zero-based row and a column counted in bytes from the start of that row. For
// "ab\ncd" and offset 4, the text before is "ab\nc" with its last newline at 2, which gives row 1
// and column 4 - 2 - 1 = 1. An offset beyond the text's end makes substr throw.
TSPoint point_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t nl = before.rfind('\n');
  const auto row = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
  const auto column = static_cast<std::uint32_t>(nl == std::string_view::npos ? offset : offset - nl - 1);
  return TSPoint{row, column};
}

// The verdicts of the text as read and as edited, for the write pipeline's checks. The edited one
// reparses only what the edit touched, where a check of its own would parse the whole file.
void remember_verdicts(const ParsedTarget& target, const TextEdit& edit, std::string_view new_text) {
  // The verdict on the old text costs no parse, as its tree exists already, and it is recorded
  // before the size check so that a huge new text does not lose it.
  write_pipeline::remember_syntax_verdict(target.path, target.text, !ts_node_has_error(target.tree.root()));
  // This offset is in the new text, unlike edit.end, which is in the old one. Inserting 5 bytes at
  // 10 has start and old end 10 and new end 15.
  const std::size_t new_end = edit.start + edit.replacement.size();
  // Tree-sitter's offsets are 32 bits wide, so a longer text would wrap in the casts below. No
  // verdict on the new text is remembered then.
  if (new_text.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const TSInputEdit input{static_cast<std::uint32_t>(edit.start), static_cast<std::uint32_t>(edit.end),
                          static_cast<std::uint32_t>(new_end),    point_at(target.text, edit.start),
                          point_at(target.text, edit.end),        point_at(new_text, new_end)};
  // ts_tree_edit shifts positions in place, so it works on a copy and target.tree goes on matching
  // target.text.
  TSTree* edited = ts_tree_copy(target.tree.get());
  ts_tree_edit(edited, &input);
  const parser::Tree old(edited);
  // The edited old tree lets the parser reuse subtrees the edit did not touch. It must describe
  // the same change as new_text, or reused nodes would not fit the text.
  parser::Tree reparsed(ts_parser_parse_string(target.parser.get(), old.get(), new_text.data(),
                                               static_cast<std::uint32_t>(new_text.size())));
  if (reparsed) write_pipeline::remember_syntax_verdict(target.path, new_text, !ts_node_has_error(reparsed.root()));
}

}  // namespace

tl::expected<ParsedTarget, BridgeResponse> parse_target(const protocol::RawRequest& req, context::AppContext& ctx,
                                                        std::string_view command, const std::string& file,
                                                        LangGate gate) {
  auto resolved = ctx.validate_path(req.id, file);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  struct stat st;
  // stat shows only that something exists at the path; a directory gets past this point and is
  // left to the steps below.
  if (::stat(resolved->c_str(), &st) != 0) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: file not found: {}", command, file)));
  }
  const std::optional<LangId> lang = parser::detect_lang_from_path(resolved->native());
  // The gate has to refuse a file without a language, because lang is dereferenced below with no
  // further test.
  if (auto refused = gate(req, *resolved, lang)) return tl::unexpected(std::move(*refused));
  auto text = write_pipeline::read_user_text(*resolved);
  if (!text) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: cannot read file: {}", command, text.error())));
  }
  std::unique_ptr<TSParser, ParserDeleter> ts(ts_parser_new());
  const TSLanguage* grammar = parser::grammar_for_lang(*lang);
  std::string why;
  if (!parser::grammar_abi_supported(grammar, &why) || !ts_parser_set_language(ts.get(), grammar)) {
    // The reason is still empty when the version check passed and ts_parser_set_language failed,
    // so that case gets a text of its own.
    if (why.empty()) why = "the runtime refused the grammar";
    return tl::unexpected(
        BridgeResponse::error(req.id, "parse_error", fmt::format("{}: grammar init failed: {}", command, why)));
  }
  parser::Tree tree = parser::parse_text(ts.get(), *text);
  if (!tree) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "parse_error", fmt::format("{}: parse failed for {}", command, file)));
  }
  return ParsedTarget{std::move(*resolved), std::move(*text), *lang, std::move(ts), std::move(tree)};
}

tl::expected<void, BridgeResponse> write_edit(const protocol::RawRequest& req, context::AppContext& ctx,
                                              std::string_view command, const ParsedTarget& target,
                                              const TextEdit& edit, std::string_view new_text,
                                              const std::string& op_id, json& body) {
  const fs::path& path = target.path;
  // The verdicts have to be recorded before the write, as the pipeline's checks can use them only
  // if they are already there.
  remember_verdicts(target, edit, new_text);
  auto backed = write_pipeline::backup_before_edit(ctx.backups, req.session_or_default(), path,
                                                   fmt::format("{}: pre-edit backup", command), op_id);
  // A failed backup stops the edit while the file is still untouched.
  if (!backed) return tl::unexpected(backed.error().to_response(req.id));
  auto outcome = write_pipeline::write_format_validate(path, new_text, ctx.config, req.params);
  if (!outcome) return tl::unexpected(outcome.error().to_response(req.id));
  // The file is read back because a formatter or a rollback can leave it different from new_text.
  // If it can't be read, the language-server step is skipped and the edit still counts as a
  // success.
  if (const auto after = write_pipeline::read_user_text(path)) {
    outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *after, req.params);
  }
  write_pipeline::add_outcome_fields(*outcome, body);
  // A backup step can succeed without yielding an id; the field is then left out.
  if (*backed) body["backup_id"] = **backed;
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  return {};
}

bool is_comment(TSNode node) {
  const std::string_view kind = ts_node_type(node);
  return kind == "comment" || kind == "line_comment" || kind == "block_comment";
}

// Anonymous children such as keywords and punctuation are looked at as well as named ones, and the
// first in source order wins, whatever the order of kinds. Nothing deeper than direct children is
// searched.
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
