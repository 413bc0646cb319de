/*
 * Puts a decorator on a named Python function or class by parsing the file, locating the target,
 * building the complete new text in memory and writing it last. A refused path, language, target
 * or edit therefore returns before write_edit is reached. The reader turns bad parameters into an
 * error response, so the handler works on values already checked.
 */
#include "commands/add_decorator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/params.h"
#include "context/context.h"
#include "refactor/add_decorator.h"
#include "refactor/frame.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::add_decorator {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_decorator";
constexpr std::string_view kLogTarget = "qor::commands::add_decorator";

}  // namespace

tl::expected<DecoratorParams, BridgeResponse> read_decorator_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  DecoratorParams p;
  in.required("file", p.file);
  in.required("target", p.target);
  in.required("decorator", p.decorator);
  // Position is read only while the required fields are in order, so an earlier fault is the one
  // reported. A null pointer leaves `last` false, which means "first".
  if (const std::string* position = in ? in.loose_string("position") : nullptr) {
    if (*position != "first" && *position != "last")
      in.refuse(fmt::format("{}: invalid position '{}', expected 'first' or 'last'", kCommand, *position));
    p.last = *position == "last";
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_decorator_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  static constexpr std::initializer_list<parser::LangId> kLanguages = {parser::LangId::Python};
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p.file,
                                      {kLanguages, "Python", refactor::FileWording::Plain});
  if (!target) return std::move(target.error());

  // The result is either a location or the list of names that could have been meant. With `start`
  // and `stop` in the file, asking for `run` lists "[start, stop]".
  auto found = refactor::add_decorator::find_target(target->tree.root(), target->text, p.target);
  if (auto* names = std::get_if<std::vector<std::string>>(&found)) {
    return refactor::refuse(req.id, "target_not_found", kCommand,
                            names->empty() ? fmt::format("target '{}' not found (no functions/classes found)", p.target)
                                           : fmt::format("target '{}' not found, available: [{}]", p.target,
                                                         fmt::join(*names, ", ")));
  }
  // std::get would throw on the list of names; the return above guarantees that a location is held
  // here.
  auto edited = refactor::add_decorator::decorated_text(
      target->text, std::get<refactor::add_decorator::TargetLocation>(found), p.decorator, p.last);
  if (!edited) return edited.error().to_response(req.id);

  auto written = refactor::write_edit(op, p.options, *target, *edited, "add_decorator: pre-edit backup");
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "add_decorator: {}", p.file);

  // These three fields echo the request as given; what the write itself produced is added by the
  // next call.
  json body{{"file", p.file}, {"target", p.target}, {"decorator", p.decorator}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_decorator
