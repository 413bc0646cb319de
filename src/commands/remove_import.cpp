/*
 * Removes a module's import, or one named binding of it, from a file and writes the result through
 * the edit pipeline. The handler checks the path, loads the file as an import target, applies the
 * refusals, computes the new text in memory and only then writes. The module name starts as the
 * request gave it and is replaced once the file's language is known, so later steps and replies
 * use the replaced form.
 */
#include "commands/remove_import.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "imports/target.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::remove_import {

using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "remove_import";
constexpr std::string_view kLogTarget = "qor::commands::remove_import";

// Nothing to remove is a success, not an error: the reply carries no_op true, removed false and
// the reason.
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
  // Read after the fault check because a loose read never records a fault; a name of another type
  // leaves the whole module as the target.
  if (const std::string* s = in.loose_string("name")) p.name = *s;
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_remove_import_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());

  // Declared before the target is read because the callback below rewrites it in place; nullopt is
  // only the second member's starting value.
  imports::RemovedModule module{p.module, std::nullopt};
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = imports::read_import_target(req.id, kCommand, std::move(*resolved), p.file,
                                            [&](LangId lang) -> std::optional<BridgeResponse> {
                                              module = imports::removed_module(lang, std::move(module.module));
                                              return std::nullopt;
                                            });
  if (!target) return std::move(target.error());
  // Both refusals come before any text is computed, so a refused request never reaches the write.
  if (auto refused = imports::refuse_multi_region(req.id, *target, kCommand, "remove", p.file))
    return std::move(*refused);
  if (auto refused = imports::refuse_grouped_use(req.id, *target, kCommand, p.file, module.module))
    return std::move(*refused);

  // The error side is not a failure here: it holds the reason text for the no-op reply.
  auto new_text = imports::remove_import(*target, module, p.name);
  if (!new_text) return no_op(req, p, module.module, new_text.error());

  auto written =
      write_pipeline::edit_file(op, p.options, target->path, *new_text, fmt::format("{}: pre-edit backup", kCommand));
  if (!written) return written.error().to_response(req.id);
  // A rolled-back write still arrives as a value, not as an error, so it has to be tested
  // separately or the reply would claim removed true.
  if (written->outcome.rolled_back) {
    return BridgeResponse::error(
        req.id, "generated_invalid_syntax",
        fmt::format("{}: removing '{}' from {} would produce invalid syntax; file left unchanged", kCommand,
                    module.module, p.file));
  }
  log::debug(kLogTarget, "remove_import: {}", p.file);
  json body{{"file", p.file}, {"module", module.module}, {"removed", true}};
  if (p.name) body["name"] = *p.name;
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::remove_import
