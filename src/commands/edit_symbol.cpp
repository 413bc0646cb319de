#include "commands/edit_symbol.h"

#include <filesystem>

#include <fmt/format.h>

#include "commands/edit_target.h"
#include "commands/move_symbol.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "edit/primitives.h"
#include "fuzzy_match/fuzzy_match.h"
#include "lsp_hints/lsp_hints.h"
#include "support/log.h"
#include "support/paths.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::edit_symbol {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::edit_symbol";

bool is_operation(std::string_view op) {
  return op == "replace" || op == "delete" || op == "insert_before" || op == "insert_after";
}

// Where the text of a replacement ends, from where the symbol started: its line count and the
// width of its last line.
parser::SymbolRange replaced_range(const parser::SymbolRange& old, std::string_view content) {
  const auto lines = fuzzy_match::split_lines(content);
  const auto count = static_cast<std::uint32_t>(lines.size());
  const auto width = static_cast<std::uint32_t>(lines.empty() ? 0 : lines.back().size());
  parser::SymbolRange r = old;
  r.end_line = old.start_line + (count == 0 ? 0 : count - 1);
  r.end_col = width + (count <= 1 ? old.start_col : 0);
  return r;
}

json line_slice(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  json out = json::array();
  for (std::size_t i = from; i < to && i < lines.size(); ++i) out.push_back(std::string(lines[i]));
  return out;
}

}  // namespace

tl::expected<EditSymbolParams, BridgeResponse> read_edit_symbol_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "edit_symbol", params::Wording::Required);
  EditSymbolParams p;
  in.required("file", p.file);
  in.required("symbol", p.symbol);
  in.required("operation", p.operation);
  if (in && !is_operation(p.operation)) {
    in.refuse(fmt::format("edit_symbol: invalid operation '{}', expected: replace, delete, insert_before, insert_after",
                          p.operation));
  }
  if (in && p.operation != "delete") {
    if (const std::string* c = in.loose_string("content")) {
      p.content = *c;
    } else {
      in.refuse(fmt::format("edit_symbol: 'content' is required for operation '{}'", p.operation));
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  if (const std::string* s = in.loose_string("scope")) p.scope = *s;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_edit_symbol_params(req);
  if (!p) return std::move(p.error());
  auto file = read_edit_target(req, ctx, p->file);
  if (!file) return std::move(file.error());
  const fs::path& path = file->path;
  const std::string& before = file->text;

  auto found = ctx.resolver->resolve_symbol(path, p->symbol, ctx.path_policy());
  if (!found) return found.error().to_response(req.id);
  std::vector<parser::SymbolMatch> candidates = std::move(*found);
  if (candidates.size() > 1 && p->scope) move_symbol::retain_symbols_in_scope(candidates, *p->scope);
  if (auto hints = lsp_hints::parse_lsp_hints(req.lsp_hints)) {
    candidates = lsp_hints::disambiguate_candidates(std::move(candidates), *hints, ctx.config.project_root);
  }
  if (candidates.empty()) {
    return BridgeResponse::error(req.id, "symbol_not_found",
                                 fmt::format("symbol '{}' not found in {}", p->symbol, p->file));
  }
  if (candidates.size() > 1) {
    return BridgeResponse::error_with_data(
        req.id, "ambiguous_symbol", fmt::format("multiple symbols match '{}'; use scope to disambiguate", p->symbol),
        json{{"candidates", move_symbol::candidates_json(candidates)}});
  }
  const parser::SymbolMatch& target = candidates.front();
  // A definition reached through a re-export has its range in the file that defines it; applied
  // here it would cut through unrelated text.
  if (!paths::path_matches(fs::path(target.file), path)) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("edit_symbol: '{}' is not defined in {} but re-exported from {}; edit "
                                             "that file instead",
                                             p->symbol, p->file, target.file));
  }

  const parser::SymbolRange& range = target.symbol.range;
  const std::size_t start = edit::line_col_to_offset(before, range.start_line, range.start_col);
  const std::size_t end = edit::line_col_to_offset(before, range.end_line, range.end_col);

  tl::expected<std::string, error::QorError> edited = std::string();
  if (p->operation == "replace") {
    edited = edit::replace_byte_range(before, start, end, p->content);
  } else if (p->operation == "delete") {
    edited = edit::replace_byte_range(before, start, end, "");
  } else if (p->operation == "insert_before") {
    edited = edit::replace_byte_range(before, start, start, p->content + "\n");
  } else {
    edited = edit::replace_byte_range(before, end, end, "\n" + p->content);
  }
  if (!edited) return edited.error().to_response(req.id);

  const std::string session = req.session_or_default();
  auto backed = write_pipeline::backup_before_edit(ctx.backups, session, path,
                                                   fmt::format("edit_symbol: {} {}", p->operation, p->symbol), op_id);
  if (!backed) return backed.error().to_response(req.id);
  const std::optional<std::string> backup_id = std::move(*backed);

  auto outcome = write_pipeline::write_format_validate(path, *edited, ctx.config, req.params);
  if (!outcome) return outcome.error().to_response(req.id);
  const auto after = write_pipeline::read_user_text(path);
  if (after) outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *after, req.params);
  log::debug(kLogTarget, "edit_symbol: {} in {}", p->symbol, p->file);

  json body{{"file", p->file},
            {"symbol", p->symbol},
            {"operation", p->operation},
            {"range", lsp_hints::range_to_json(range)}};
  write_pipeline::add_outcome_fields(*outcome, body);
  const parser::SymbolRange new_range = replaced_range(range, p->content);
  if (p->operation == "replace") body["new_range"] = lsp_hints::range_to_json(new_range);
  if (backup_id) body["backup_id"] = *backup_id;
  if (p->operation != "delete" && after) {
    const auto lines = fuzzy_match::split_lines(*after);
    const std::size_t s = range.start_line;
    const std::size_t a = (p->operation == "replace" ? new_range.end_line : range.end_line) + std::size_t{1};
    body["context_before"] = line_slice(lines, s >= 3 ? s - 3 : 0, s);
    body["context_after"] = line_slice(lines, a, a + 3);
  }
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  const std::string now = write_pipeline::read_user_text(path).value_or("");
  if (now == before) body["no_op"] = true;
  if (write_pipeline::wants_diff(req.params)) body["diff"] = write_pipeline::diff_summary(req.params, before, now);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::edit_symbol
