/*
 * Runs one inline request from raw parameters to a written file. The parameters are read together
 * with the shared edit options; the handler then checks the path, parses the file, finds the
 * function and lets the extract code work out a byte-range replacement for the call. Each step
 * hands back its refusal as the response, and the write comes last, so a refused request leaves
 * the file untouched.
 */
#include "commands/inline_symbol.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "extract/inline_call.h"
#include "refactor/frame.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::inline_symbol {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "inline_symbol";
constexpr std::string_view kLogTarget = "qor::commands::inline_symbol";

// Extra data is attached only when the refusal carries some; a null value selects the plain form
// instead of being passed on.
BridgeResponse refuse(const std::string& id, const extract::Refused& refused) {
  if (refused.data.is_null()) return refactor::refuse(id, refused.code, kCommand, refused.message);
  return refactor::refuse_with_data(id, refused.code, kCommand, refused.message, refused.data);
}

}  // namespace

tl::expected<InlineParams, BridgeResponse> read_inline_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  InlineParams p;
  in.required("file", p.file);
  in.required("symbol", p.symbol);
  // Goes through the same reader as the two strings, so the single check below covers all three
  // parameters.
  p.call_site_line = params::read_line(in, kCommand, "call_site_line");
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_inline_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p.file,
                                      {refactor::kScriptLanguages, "TypeScript/JavaScript/Python"});
  if (!target) return std::move(target.error());
  auto symbol = refactor::find_function(req, *ctx.resolver, ctx.path_policy(), kCommand, *target, p.symbol, p.file);
  if (!symbol) return std::move(symbol.error());

  auto inlined = extract::inline_call(target->text, target->tree.get(), target->lang,
                                      {p.symbol, p.file, symbol->symbol.range, p.call_site_line});
  if (!inlined) return refuse(req.id, inlined.error());
  const extract::Replacement& replacement = inlined->replacement;
  // The offsets are bytes into the text the tree was parsed from, so the splice must use that same
  // unmodified text.
  auto edited = edit::replace_byte_range(target->text, replacement.start, replacement.end, replacement.text);
  if (!edited) return edited.error().to_response(req.id);

  auto written =
      write_pipeline::edit_file(op, p.options, target->path, *edited, fmt::format("inline_symbol: {}", p.symbol));
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "inline_symbol: {} at {}:{}", p.symbol, p.file, p.call_site_line);

  // A success answer has an empty conflicts list because a call that cannot be inlined has already
  // returned through refuse.
  json body{{"file", p.file},
            {"symbol", p.symbol},
            {"call_context", inlined->call_context},
            {"substitutions", inlined->substitutions},
            {"conflicts", json::array()}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::inline_symbol
