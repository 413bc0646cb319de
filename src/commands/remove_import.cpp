#include "commands/remove_import.h"

#include <fmt/format.h>

#include "commands/import_target.h"
#include "commands/params.h"
#include "context/context.h"
#include "imports/edit_guards.h"
#include "imports/edits.h"
#include "support/log.h"
#include "write_pipeline/steps.h"

namespace qor::commands::remove_import {

using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "remove_import";
constexpr std::string_view kLogTarget = "qor::commands::remove_import";

BridgeResponse no_op(const protocol::RawRequest& req, const RemoveImportParams& p, const std::string& module,
                     std::string_view reason) {
  json body{{"file", p.file}, {"module", module}, {"no_op", true}, {"reason", reason}, {"removed", false}};
  if (p.name) body["name"] = *p.name;
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace

tl::expected<RemoveImportParams, BridgeResponse> read_remove_import_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  RemoveImportParams p;
  in.required("file", p.file);
  in.required("module", p.module);
  if (!in) return tl::unexpected(in.error(req.id));
  if (const std::string* s = in.loose_string("name")) p.name = *s;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_remove_import_params(req);
  if (!p) return std::move(p.error());

  std::string module = p->module;
  std::optional<std::string> include_kind;
  auto target = import_target::read_import_target(req, ctx, kCommand, p->file,
                                                  [&](LangId lang) -> std::optional<BridgeResponse> {
                                                    if (lang == LangId::C || lang == LangId::Cpp) {
                                                      imports::IncludeSpec spec = imports::split_include_spec(module);
                                                      module = std::move(spec.path);
                                                      include_kind = std::move(spec.kind);
                                                    }
                                                    return std::nullopt;
                                                  });
  if (!target) return std::move(target.error());
  if (auto refused = import_target::refuse_multi_region(req, *target, kCommand, "remove", p->file))
    return std::move(*refused);
  if (auto refused = import_target::refuse_grouped_use(req, *target, kCommand, p->file, module))
    return std::move(*refused);

  const auto matches = imports::find_matching_imports(target->lang, target->file, module, include_kind);
  if (matches.empty()) return no_op(req, *p, module, "module_not_found");
  const std::string new_text =
      p->name ? imports::remove_binding(target->lang, target->file, matches, module, *p->name)
              : imports::remove_statements(target->lang, target->file, matches, module);
  if (new_text == target->file.source)
    return no_op(req, *p, module, p->name ? "name_not_found" : "no_matching_import_removed");

  auto written = import_target::write_import_edit(req, ctx, *target, new_text, kCommand, op_id);
  if (!written) return std::move(written.error());
  if (written->outcome.rolled_back) {
    return BridgeResponse::error(
        req.id, "generated_invalid_syntax",
        fmt::format("{}: removing '{}' from {} would produce invalid syntax; file left unchanged", kCommand, module,
                    p->file));
  }
  log::debug(kLogTarget, "remove_import: {}", p->file);
  json body{{"file", p->file}, {"module", module}, {"removed", true}};
  if (p->name) body["name"] = *p->name;
  import_target::add_written_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::remove_import
