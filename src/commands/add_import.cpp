#include "commands/add_import.h"

#include <fmt/format.h>

#include "commands/import_target.h"
#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "imports/edit_guards.h"
#include "imports/edits.h"
#include "imports/matching.h"
#include "support/log.h"
#include "write_pipeline/steps.h"

namespace qor::commands::add_import {

using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_import";
constexpr std::string_view kLogTarget = "qor::commands::add_import";

}  // namespace

tl::expected<AddImportParams, BridgeResponse> read_add_import_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  AddImportParams p;
  in.required("file", p.file);
  in.required("module", p.module);
  if (!in) return tl::unexpected(in.error(req.id));
  p.names = in.loose_strings("names");
  if (const std::string* s = in.loose_string("default_import")) p.default_import = *s;
  p.type_only = in.loose_flag("type_only");
  if (const std::string* s = in.loose_string("namespace")) p.namespace_ = *s;
  if (const std::string* s = in.loose_string("alias")) p.alias = *s;
  p.modifiers = in.loose_strings("modifiers");
  if (const std::string* s = in.loose_string("import_kind")) p.import_kind = *s;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_add_import_params(req);
  if (!p) return std::move(p.error());

  imports::ImportRequest request;
  request.module = p->module;
  request.names = p->names;
  request.modifiers = p->modifiers;
  request.default_import = p->default_import;
  request.namespace_ = p->namespace_;
  request.alias = p->alias;
  request.import_kind = p->import_kind;
  request.type_only = p->type_only;

  auto target = import_target::read_import_target(
      req, ctx, kCommand, p->file, [&](LangId lang) -> std::optional<BridgeResponse> {
        if (lang == LangId::C || lang == LangId::Cpp) {
          imports::IncludeSpec include = imports::split_include_spec(p->module);
          request.module = std::move(include.path);
          request.import_kind = imports::resolve_include_kind(p->import_kind, include.kind);
        }
        if (auto reason = imports::module_path_error(lang, request.module)) {
          return BridgeResponse::error(
              req.id, "invalid_request",
              fmt::format("{}: invalid module path '{}': {}", kCommand, request.module, *reason));
        }
        return std::nullopt;
      });
  if (!target) return std::move(target.error());
  if (auto refused = import_target::refuse_multi_region(req, *target, kCommand, "add", p->file)) return std::move(*refused);
  if (auto refused = import_target::refuse_grouped_use(req, *target, kCommand, p->file, request.module))
    return std::move(*refused);
  if (target->lang == LangId::Scala && imports::uses_scala2_syntax(target->file.block.imports) &&
      std::find(request.modifiers.begin(), request.modifiers.end(), "scala2") == request.modifiers.end()) {
    request.modifiers.emplace_back("scala2");
  }

  const imports::AddPlan plan = imports::plan_add_import(target->lang, target->file, request);
  if (plan.already_present) {
    log::debug(kLogTarget, "add_import: {} (already present)", p->file);
    return BridgeResponse::success(
        req.id, json{{"added", false}, {"already_present", true}, {"file", p->file}, {"module", request.module}});
  }

  auto edited = edit::replace_byte_range(target->file.source, plan.edit.range.start, plan.edit.range.end,
                                         plan.edit.text);
  if (!edited) return edited.error().to_response(req.id);
  auto written = import_target::write_import_edit(req, ctx, *target, *edited, kCommand, op_id);
  if (!written) return std::move(written.error());
  log::debug(kLogTarget, "add_import: {}", p->file);
  if (written->outcome.rolled_back) {
    return BridgeResponse::error(
        req.id, "generated_invalid_syntax",
        fmt::format("{}: adding '{}' to {} would produce invalid syntax; file left unchanged", kCommand,
                    request.module, p->file));
  }
  json body{{"added", true},
            {"file", p->file},
            {"module", request.module},
            {"group", imports::group_name(plan.group)}};
  import_target::add_written_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_import
