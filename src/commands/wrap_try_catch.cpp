/*
 * Serves the command that moves a named function's body into a try block. The reader turns the raw
 * request into parameters or a ready refusal. The handler then resolves the path, opens and parses
 * the file, finds the function, builds the new text and writes it. A failed step ends the request
 * with its own error answer, so the write is reached only when the steps before it have succeeded.
 */
#include "commands/wrap_try_catch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/params.h"
#include "context/context.h"
#include "refactor/frame.h"
#include "refactor/wrap_try_catch.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::wrap_try_catch {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "wrap_try_catch";
constexpr std::string_view kLogTarget = "qor::commands::wrap_try_catch";

}  // namespace

tl::expected<WrapParams, BridgeResponse> read_wrap_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  WrapParams p;
  in.required("file", p.file);
  in.required("target", p.target);
  if (!in) return tl::unexpected(in.error(req.id));
  // Without a usable string here, the default body from WrapParams stays, which throws the error
  // again.
  if (const std::string* catch_body = in.loose_string("catch_body")) p.catch_body = *catch_body;
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_wrap_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  static constexpr std::initializer_list<parser::LangId> kLanguages = {parser::LangId::TypeScript,
                                                                      parser::LangId::Tsx, parser::LangId::JavaScript};
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p.file,
                                      {kLanguages, "TypeScript/JavaScript", refactor::FileWording::Plain});
  if (!target) return std::move(target.error());

  // Filled by the lookup and read only for the refusal: with "a" and "b" in it, a missing "x"
  // gives "target 'x' not found, available: [a, b]". An empty list selects the other wording.
  std::vector<std::string> names;
  const auto found = refactor::wrap_try_catch::find_function_body(target->tree.root(), target->text, p.target, names);
  if (!found) {
    return refactor::refuse(req.id, "target_not_found", kCommand,
                            names.empty() ? fmt::format("target '{}' not found (no functions/methods found)", p.target)
                                          : fmt::format("target '{}' not found, available: [{}]", p.target,
                                                        fmt::join(names, ", ")));
  }
  // The text, the tree and the found body belong to the same opened target, so the text must not
  // change between the lookup and this call.
  auto edited = refactor::wrap_try_catch::wrapped_text(target->text, target->tree.root(), target->lang, *found,
                                                       p.catch_body);
  // Nothing has been written yet at this point, so a refusal here leaves the file as it was.
  if (!edited) return edited.error().to_response(req.id);

  auto written = refactor::write_edit(op, p.options, *target, *edited, "wrap_try_catch: pre-edit backup");
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "wrap_try_catch: {}", p.file);

  json body{{"file", p.file}, {"target", p.target}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::wrap_try_catch
