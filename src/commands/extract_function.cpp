#include "commands/extract_function.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "extract/analysis.h"
#include "extract/generate.h"
#include "extract/walkers.h"
#include "refactor/frame.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::extract_function {
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "extract_function";
constexpr std::string_view kLogTarget = "qor::commands::extract_function";

using refactor::kind_of;

bool holds(TSNode node, std::uint32_t offset) {
  return ts_node_start_byte(node) <= offset && offset < ts_node_end_byte(node);
}

// Where a statement may stand and a declaration is a plain function of that scope: not a class
// body, where it would become a method.
bool holds_statements(TSNode node, LangId lang) {
  const std::string_view kind = kind_of(node);
  if (lang == LangId::Python)
    return kind == "module" || (kind == "block" && kind_of(ts_node_parent(node)) != "class_definition");
  return kind == "program" || kind == "statement_block";
}

}  // namespace

const std::vector<std::string_view>& anchor_kinds(LangId lang) {
  static const std::vector<std::string_view> python = {"function_definition"};
  static const std::vector<std::string_view> script = {"function_declaration", "method_definition", "arrow_function",
                                                       "lexical_declaration"};
  return lang == LangId::Python ? python : script;
}

std::optional<TSNode> find_anchor(TSNode node, std::uint32_t offset, const std::vector<std::string_view>& kinds) {
  std::optional<TSNode> found;
  // One child at most holds the offset: the search is one descent.
  while (!ts_node_is_null(node) && holds(node, offset)) {
    if (std::find(kinds.begin(), kinds.end(), kind_of(node)) != kinds.end()) found = node;
    node = extract::child_holding(node, offset);
  }
  return found;
}

TSNode landing_statement(TSNode anchor, LangId lang) {
  TSNode node = anchor;
  for (TSNode parent = ts_node_parent(node); !ts_node_is_null(parent); parent = ts_node_parent(node)) {
    if (holds_statements(parent, lang)) break;
    node = parent;
  }
  return node;
}

std::string assemble(std::string_view text, std::size_t insert_at, std::size_t start, std::size_t end,
                     std::string_view function_text, std::string_view call_text, std::string_view eol) {
  std::string out;
  out.reserve(text.size() + function_text.size() + call_text.size() + 3 * eol.size());
  out.append(text.substr(0, insert_at));
  out.append(function_text);
  out.append(eol);
  out.append(eol);
  out.append(text.substr(insert_at, start - insert_at));
  out.append(call_text);
  out.append(eol);
  out.append(text.substr(end));
  return out;
}

tl::expected<ExtractParams, BridgeResponse> read_extract_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  ExtractParams p;
  in.required("file", p.file);
  in.required("name", p.name);
  p.start_line = params::read_line(in, kCommand, "start_line");
  p.end_line = params::read_line(in, kCommand, "end_line");
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Extraction, Refused> extract_lines(std::string_view text, const TSTree* tree, LangId lang,
                                                std::uint32_t start_line, std::uint32_t end_line,
                                                std::string_view name) {
  const bool python = lang == LangId::Python;
  const auto start = static_cast<std::uint32_t>(edit::line_col_to_offset(text, start_line - 1, 0));
  const auto end = static_cast<std::uint32_t>(edit::line_col_to_offset(text, end_line - 1, 0));
  const auto refused = [](std::string code, std::string message) {
    return tl::unexpected(Refused{std::move(code), std::move(message)});
  };
  if (start >= text.size()) return refused("invalid_request", fmt::format("start_line {} is beyond end of file", start_line));

  Extraction out;
  const extract::FreeVariables free = extract::detect_free_variables(text, tree, start, end, lang);
  if (free.has_this_or_self) {
    const std::string_view receiver = python ? "self" : "this";
    return refused("this_reference_in_range",
                   fmt::format("selected range contains '{}' reference. Consider extracting as a method instead, or "
                               "move the {} usage outside the extracted range.",
                               receiver, receiver));
  }
  out.parameters = free.parameters;

  const TSNode root = ts_tree_root_node(tree);
  const std::optional<TSNode> anchor = find_anchor(root, start, anchor_kinds(lang));
  // Lines at the top level stay in scope to the file's end: a name they set and later lines read
  // must come back from the call as well.
  const std::uint32_t scope_end = anchor ? ts_node_end_byte(*anchor) : static_cast<std::uint32_t>(text.size());
  out.returns = extract::detect_return_value(text, tree, start, end, scope_end, lang);

  if (auto why = extract::control_flow_obstacle(text, tree, start, end, lang)) return refused("invalid_request", *why);
  if (out.returns.kind != extract::ReturnKind::Kind::Expression) {
    const auto results = extract::bound_names_read_after(text, tree, start, end, scope_end, lang);
    if (results.size() > 1) {
      return refused("invalid_request",
                     fmt::format("the range sets {}, which later lines read; one call can give back only one value",
                                 fmt::join(results, ", ")));
    }
    if (results.size() == 1 &&
        (out.returns.kind != extract::ReturnKind::Kind::Variable || out.returns.text != results[0])) {
      return refused("invalid_request",
                     fmt::format("the range binds {}, which later lines read, in a way the call cannot give back",
                                 results[0]));
    }
  }

  const edit::IndentStyle style = edit::detect_indent_style(text, lang);
  const std::string call_indent(extract::leading_whitespace(text.substr(start)));
  std::size_t insert_at = start;
  std::string base_indent = call_indent;
  if (anchor) {
    insert_at = refactor::line_start(text, ts_node_start_byte(landing_statement(*anchor, lang)));
    base_indent = std::string(extract::leading_whitespace(text.substr(insert_at)));
  }
  if (extract::name_in_use(text, tree, static_cast<std::uint32_t>(insert_at), name, lang))
    return refused("invalid_request", fmt::format("'{}' is already used where the new function would go", name));

  std::string_view body = text.substr(start, end - start);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string function_text = extract::generate_function(name, out.parameters, out.returns, body, base_indent, lang, style);
  const std::string call_text = extract::generate_call(name, out.parameters, out.returns, call_indent, lang);
  // A file whose lines end in CRLF gets them on every new line too.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  if (crlf) function_text = refactor::with_crlf(function_text);
  out.text = assemble(text, insert_at, start, end, function_text, call_text, crlf ? "\r\n" : "\n");
  return out;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  write_pipeline::Operation op({ctx.backups, ctx.config, ctx.edit_notices}, req.session_or_default());
  auto p = read_extract_params(req);
  if (!p) return std::move(p.error());
  const write_pipeline::EditOptions options = write_pipeline::read_edit_options(req.params);
  if (p->start_line >= p->end_line) {
    return refactor::refuse(req.id, "invalid_request", kCommand,
                            fmt::format("start_line ({}) must be less than end_line ({})", p->start_line, p->end_line));
  }
  auto resolved = ctx.validate_path(req.id, p->file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p->file,
                                      {refactor::kScriptLanguages, "TypeScript/JavaScript/Python"});
  if (!target) return std::move(target.error());
  auto extraction = extract_lines(target->text, target->tree.get(), target->lang, p->start_line, p->end_line, p->name);
  if (!extraction) return refactor::refuse(req.id, extraction.error().code, kCommand, extraction.error().message);

  auto written =
      refactor::write_edit(op, options, *target, extraction->text, fmt::format("extract_function: {}", p->name));
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "extract_function: {} from {}:{}-{} ({} params)", p->name, p->file, p->start_line,
             p->end_line, extraction->parameters.size());

  json body{{"file", p->file},
            {"name", p->name},
            {"parameters", extraction->parameters},
            {"return_type", extract::return_kind_name(extraction->returns.kind)}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::extract_function
