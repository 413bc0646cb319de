/*
 * Turns a range of lines in a script file into a function of its own and writes the result back.
 * The readers check the request's shape first; the handler then checks the line order, resolves
 * the path, opens the target and computes the new text in memory. Only when all of that succeeds
 * does the write begin, so a refusal up to that point leaves the file as it was.
 */
#include "commands/extract_function.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "extract/extract_lines.h"
#include "refactor/frame.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::extract_function {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "extract_function";
constexpr std::string_view kLogTarget = "qor::commands::extract_function";

}  // namespace

tl::expected<ExtractParams, BridgeResponse> read_extract_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  ExtractParams p;
  in.required("file", p.file);
  in.required("name", p.name);
  p.start_line = params::read_line(in, kCommand, "start_line");
  p.end_line = params::read_line(in, kCommand, "end_line");
  // Problems from all four reads gather in the reader and are tested once here, so the line
  // numbers must not be used before this check.
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_extract_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  // Equal numbers are refused too: 5 and 5 fails, 5 and 6 passes.
  if (p.start_line >= p.end_line) {
    return refactor::refuse(req.id, "invalid_request", kCommand,
                            fmt::format("start_line ({}) must be less than end_line ({})", p.start_line, p.end_line));
  }
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  // The resolved path is moved into the target here, so later steps go through the target; p.file
  // keeps the caller's spelling for messages and the answer.
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p.file,
                                      {refactor::kScriptLanguages, "TypeScript/JavaScript/Python"});
  if (!target) return std::move(target.error());
  auto extraction =
      extract::extract_lines(target->text, target->tree.get(), target->lang, p.start_line, p.end_line, p.name);
  if (!extraction) return refactor::refuse(req.id, extraction.error().code, kCommand, extraction.error().message);

  auto written =
      refactor::write_edit(op, p.options, *target, extraction->text, fmt::format("extract_function: {}", p.name));
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "extract_function: {} from {}:{}-{} ({} params)", p.name, p.file, p.start_line,
             p.end_line, extraction->parameters.size());

  // The return type is reported as the name of its kind, taken from the extraction rather than
  // from the written file.
  json body{{"file", p.file},
            {"name", p.name},
            {"parameters", extraction->parameters},
            {"return_type", extract::return_kind_name(extraction->returns.kind)}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::extract_function
