#include "commands/add_decorator.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "commands/refactor_frame.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "extract/walkers.h"
#include "parser/tree_walk.h"
#include "support/log.h"
#include "write_pipeline/steps.h"

namespace qor::commands::add_decorator {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_decorator";
constexpr std::string_view kLogTarget = "qor::commands::add_decorator";

using refactor::kind_of;
bool is_definition(TSNode node) {
  const std::string_view kind = kind_of(node);
  return kind == "function_definition" || kind == "class_definition";
}

}  // namespace

tl::expected<DecoratorParams, BridgeResponse> read_decorator_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  DecoratorParams p;
  in.required("file", p.file);
  in.required("target", p.target);
  in.required("decorator", p.decorator);
  if (const std::string* position = in ? in.loose_string("position") : nullptr) {
    if (*position != "first" && *position != "last")
      in.refuse(fmt::format("{}: invalid position '{}', expected 'first' or 'last'", kCommand, *position));
    p.last = *position == "last";
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

std::optional<TargetLocation> find_definition(TSNode node, std::string_view source, std::string_view target,
                                              std::vector<std::string>& names) {
  std::optional<TargetLocation> found;
  parser::walk_preorder(node, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t depth) {
    if (depth == 0) return parser::Walk::Descend;
    if (is_definition(n)) {
      TSNode name = refactor::field(n, "name");
      if (ts_node_is_null(name)) return parser::Walk::Descend;
      const std::string_view name_text = extract::node_text(source, name);
      names.emplace_back(name_text);
      if (name_text != target) return parser::Walk::Descend;
      const std::uint32_t start = ts_node_start_byte(n);
      const auto line = static_cast<std::uint32_t>(refactor::line_start(source, start));
      found = TargetLocation{std::string(refactor::line_indent(source, start)), line, line};
      return parser::Walk::Stop;
    }
    if (kind_of(n) == "decorated_definition") {
      for (std::uint32_t i = 0; i < ts_node_child_count(n); ++i) {
        TSNode definition = ts_node_child(n, i);
        if (!is_definition(definition)) continue;
        TSNode name = refactor::field(definition, "name");
        if (ts_node_is_null(name) || extract::node_text(source, name) != target) break;
        const std::uint32_t start = ts_node_start_byte(definition);
        found = TargetLocation{std::string(refactor::line_indent(source, start)),
                               static_cast<std::uint32_t>(refactor::line_start(source, ts_node_start_byte(n))),
                               static_cast<std::uint32_t>(refactor::line_start(source, start))};
        return parser::Walk::Stop;
      }
    }
    return parser::Walk::Descend;
  });
  return found;
}

std::variant<TargetLocation, std::vector<std::string>> find_target(TSNode root, std::string_view source,
                                                                  std::string_view target) {
  std::vector<std::string> names;
  if (auto found = find_definition(root, source, target, names)) return *found;
  return names;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_decorator_params(req);
  if (!p) return std::move(p.error());
  static constexpr std::initializer_list<parser::LangId> kLanguages = {parser::LangId::Python};
  auto target =
      refactor::open_target(req, ctx, kCommand, p->file, {kLanguages, "Python", refactor::FileWording::Plain});
  if (!target) return std::move(target.error());
  const std::string& text = target->text;

  auto found = find_target(target->tree.root(), text, p->target);
  if (auto* names = std::get_if<std::vector<std::string>>(&found)) {
    return refactor::refuse(req.id, "target_not_found", kCommand,
                            names->empty() ? fmt::format("target '{}' not found (no functions/classes found)", p->target)
                                           : fmt::format("target '{}' not found, available: [{}]", p->target,
                                                         fmt::join(*names, ", ")));
  }
  const auto& location = std::get<TargetLocation>(found);
  const std::uint32_t at = p->last ? location.last : location.first;
  auto edited = edit::replace_byte_range(text, at, at, fmt::format("{}@{}\n", location.indent, p->decorator));
  if (!edited) return edited.error().to_response(req.id);

  auto written = refactor::write_edit(req, ctx, *target, *edited, "add_decorator: pre-edit backup", op_id);
  if (!written) return std::move(written.error());
  log::debug(kLogTarget, "add_decorator: {}", p->file);

  json body{{"file", p->file}, {"target", p->target}, {"decorator", p->decorator}};
  refactor::add_written_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_decorator
