#include "commands/edit_symbol.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "extract/generate.h"
#include "fuzzy_match/fuzzy_match.h"
#include "lsp_hints/lsp_hints.h"
#include "parser/symbol_choice.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "write_pipeline/road.h"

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

namespace {

// The one definition of the symbol in the file: the resolver's candidates narrowed by "scope" and
// the request's hints. A definition reached through a re-export has its range in the file that
// defines it; applied here it would cut through unrelated text, so it is refused.
tl::expected<parser::SymbolMatch, BridgeResponse> find_symbol(const protocol::RawRequest& req,
                                                              const context::AppContext& ctx,
                                                              const EditSymbolParams& p, const fs::path& path) {
  auto found = ctx.resolver->resolve_symbol(path, p.symbol, ctx.path_policy());
  if (!found) return tl::unexpected(found.error().to_response(req.id));
  std::vector<parser::SymbolMatch> candidates =
      lsp_hints::narrow_candidates(std::move(*found), p.scope, req.lsp_hints, ctx.config.project_root);
  if (candidates.empty()) {
    return tl::unexpected(BridgeResponse::error(req.id, "symbol_not_found",
                                                fmt::format("symbol '{}' not found in {}", p.symbol, p.file)));
  }
  if (candidates.size() > 1) {
    return tl::unexpected(BridgeResponse::error_with_data(
        req.id, "ambiguous_symbol", fmt::format("multiple symbols match '{}'; use scope to disambiguate", p.symbol),
        json{{"candidates", parser::candidates_json(candidates)}}));
  }
  if (!paths::path_matches(fs::path(candidates.front().file), path)) {
    return tl::unexpected(BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("edit_symbol: '{}' is not defined in {} but re-exported from {}; edit that file instead",
                    p.symbol, p.file, candidates.front().file)));
  }
  return std::move(candidates.front());
}

// Inserted text stands beside the symbol as a sibling: text written at column 0 takes the
// indentation of the symbol's line (a method's neighbour stays in its class); text the caller
// indented itself is kept as written. Blank lines stay empty.
std::string as_sibling(std::string_view content, std::string_view indent) {
  if (indent.empty() || !extract::common_indent(content).empty()) return std::string(content);
  std::string out;
  std::size_t from = 0;
  while (from <= content.size()) {
    const std::size_t nl = std::min(content.find('\n', from), content.size());
    const std::string_view line = content.substr(from, nl - from);
    if (!text::trim_whitespace(line).empty()) out += indent;
    out += line;
    if (nl == content.size()) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

// The file's text with the operation applied to the symbol's range. An insertion before the
// symbol goes in front of its whole line, so the symbol keeps its indentation.
tl::expected<std::string, error::QorError> edited_text(std::string_view before, const parser::SymbolRange& range,
                                                       const EditSymbolParams& p) {
  const std::size_t start = edit::line_col_to_offset(before, range.start_line, range.start_col);
  const std::size_t end = edit::line_col_to_offset(before, range.end_line, range.end_col);
  if (p.operation == "replace") return edit::replace_byte_range(before, start, end, p.content);
  if (p.operation == "delete") return edit::replace_byte_range(before, start, end, "");
  const std::size_t line = edit::line_start(before, start);
  const std::string content = as_sibling(p.content, extract::leading_whitespace(before.substr(line)));
  if (p.operation == "insert_before") return edit::replace_byte_range(before, line, line, content + "\n");
  return edit::replace_byte_range(before, end, end, "\n" + content);
}

// "range", "new_range" (replace), and up to three lines of the written text on either side of
// the new code ("context_before", "context_after"; not for a deletion).
void add_symbol_fields(const EditSymbolParams& p, const parser::SymbolRange& range,
                       const std::optional<std::string>& after, json& body) {
  body["range"] = lsp_hints::range_to_json(range);
  const parser::SymbolRange new_range = replaced_range(range, p.content);
  if (p.operation == "replace") body["new_range"] = lsp_hints::range_to_json(new_range);
  if (p.operation == "delete" || !after) return;
  const auto lines = fuzzy_match::split_lines(*after);
  // The lines [first, last] the new code occupies in the written text.
  const auto breaks = static_cast<std::size_t>(std::count(p.content.begin(), p.content.end(), '\n'));
  std::size_t first = range.start_line;
  std::size_t last = new_range.end_line;
  if (p.operation == "insert_before") last = first + breaks;
  if (p.operation == "insert_after") {
    first = std::size_t{range.end_line} + 1;
    last = first + breaks;
  }
  body["context_before"] = line_slice(lines, first >= 3 ? first - 3 : 0, first);
  body["context_after"] = line_slice(lines, last + 1, last + 4);
}

}  // namespace

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_edit_symbol_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto path = ctx.validate_path(req.id, p.file);
  if (!path) return std::move(path.error());
  auto source = write_pipeline::read_edit_source(*path);
  if (!source) return source.error().to_response(req.id, p.file);
  const std::string& before = *source;

  auto target = find_symbol(req, ctx, p, *path);
  if (!target) return std::move(target.error());
  const parser::SymbolRange& range = target->symbol.range;
  auto edited = edited_text(before, range, p);
  if (!edited) return edited.error().to_response(req.id);

  auto written = write_pipeline::edit_file(op, p.options, *path, *edited,
                                           fmt::format("edit_symbol: {} {}", p.operation, p.symbol));
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "edit_symbol: {} in {}", p.symbol, p.file);

  json body{{"file", p.file}, {"symbol", p.symbol}, {"operation", p.operation}};
  write_pipeline::add_result_fields(*written, body);
  add_symbol_fields(p, range, written->text_after, body);
  const std::string now = written->text_after.value_or("");
  if (now == before) body["no_op"] = true;
  write_pipeline::add_diff(p.options, before, now, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::edit_symbol
