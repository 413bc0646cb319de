/*
 * Adds an import by planning one text edit against the parsed file and sending the result through
 * the write pipeline. The parameters are copied into an ImportRequest, which is first prepared for
 * the file's language, then matched to the file's syntax, and only then planned. The plan either
 * finds the import already there, which ends in success without a write, or gives a byte range and
 * its new text. A write that was rolled back is turned into an error.
 */
#include "commands/add_import.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "imports/edits.h"
#include "imports/matching.h"
#include "imports/target.h"
#include "support/log.h"
#include "write_pipeline/road.h"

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
  // The only fault check in this reader: it covers the two required fields. The optional ones
  // below are read loosely, and a null pointer leaves a field at its default.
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

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_add_import_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());

  // A separate copy because `p` is const while the preparing and matching steps take a request
  // they can change. Messages and results below therefore use request.module, not p.module.
  imports::ImportRequest request;
  request.module = p.module;
  request.names = p.names;
  request.modifiers = p.modifiers;
  request.default_import = p.default_import;
  request.namespace_ = p.namespace_;
  request.alias = p.alias;
  request.import_kind = p.import_kind;
  request.type_only = p.type_only;

  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  // The callback runs with the file's language, which is not known before the target is opened. A
  // returned reason becomes an error response and nullopt lets the reading go on; it captures
  // `request` by reference, so its preparation carries over to the plan.
  auto target = imports::read_import_target(
      req.id, kCommand, std::move(*resolved), p.file, [&](LangId lang) -> std::optional<BridgeResponse> {
        if (auto reason = imports::prepare_add_request(lang, request)) {
          return BridgeResponse::error(
              req.id, "invalid_request",
              fmt::format("{}: invalid module path '{}': {}", kCommand, request.module, *reason));
        }
        return std::nullopt;
      });
  if (!target) return std::move(target.error());
  // This refusal and the next come before planning, so a file they reject is never edited.
  if (auto refused = imports::refuse_multi_region(req.id, *target, kCommand, "add", p.file)) return std::move(*refused);
  if (auto refused = imports::refuse_grouped_use(req.id, *target, kCommand, p.file, request.module))
    return std::move(*refused);
  // Has to precede the plan, which is built from the request as it stands after this call.
  imports::match_file_syntax(*target, request);

  const imports::AddPlan plan = imports::plan_add_import(target->lang, target->file, request);
  // Repeating the same request is harmless: an import that is present gives success with "added"
  // false, and the file is not written.
  if (plan.already_present) {
    log::debug(kLogTarget, "add_import: {} (already present)", p.file);
    return BridgeResponse::success(
        req.id, json{{"added", false}, {"already_present", true}, {"file", p.file}, {"module", request.module}});
  }

  // The plan's offsets count bytes in target->file.source, so they have to be applied to that same
  // text.
  auto edited = edit::replace_byte_range(target->file.source, plan.edit.range.start, plan.edit.range.end,
                                         plan.edit.text);
  if (!edited) return edited.error().to_response(req.id);
  auto written = write_pipeline::edit_file(op, p.options, target->path, *edited,
                                           fmt::format("{}: pre-edit backup", kCommand));
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "add_import: {}", p.file);
  // A rolled-back write still arrives as a value and not as an error, so it needs this separate
  // test; without it the response would say "added" is true for a file left as it was.
  if (written->outcome.rolled_back) {
    return BridgeResponse::error(
        req.id, "generated_invalid_syntax",
        fmt::format("{}: adding '{}' to {} would produce invalid syntax; file left unchanged", kCommand,
                    request.module, p.file));
  }
  // Built only after the roll-back test, so "added" is true just for a write that stayed in place.
  json body{{"added", true},
            {"file", p.file},
            {"module", request.module},
            {"group", imports::group_name(plan.group)}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_import
