/*
 * Turns a git_conflicts request into one call of reading::find_conflicts and its report into the
 * JSON answer. read_conflicts_params settles the defaults and the path; handle then picks the
 * directory to start from and passes a path check along with the request. Nothing is kept between
 * requests.
 */
#include "commands/conflicts.h"

#include <filesystem>
#include <system_error>

#include "commands/params.h"
#include "context/context.h"
#include "reading/conflicts.h"
#include "support/text.h"

namespace qor::commands::conflicts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

}  // namespace

tl::expected<ConflictsParams, BridgeResponse> read_conflicts_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "git_conflicts", params::Wording::Required);
  ConflictsParams p;
  p.context_lines = in.loose_u32("context_lines").value_or(p.context_lines);
  // `path` is looked for beside the other parameters first, then in a nested "params" object.
  const std::string* path = in.loose_string("path");
  // The nested object is asked only when the top level gave no string, so a top-level path wins
  // even when blank: {"path": " ", "params": {"path": "a"}} leaves p.path unset, because the blank
  // is trimmed away below.
  if (const json* nested = in.member("params"); !path && nested) {
    path = params::Reader(*nested, "git_conflicts", params::Wording::Required).loose_string("path");
  }
  if (path) {
    std::string trimmed(text::trim_whitespace(*path));
    if (!trimmed.empty()) p.path = std::move(trimmed);
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const ConflictsParams& p, context::AppContext& ctx) {
  std::error_code ec;
  // Without a project root the working directory serves; the error_code overload gives an empty
  // path instead of throwing when the lookup fails.
  fs::path base = ctx.project_root() ? *ctx.project_root() : fs::current_path(ec);
  auto report = reading::find_conflicts({std::move(base), p.path, p.context_lines, params::path_check(ctx, req.id)});
  if (!report) return report.error().to_response(req.id);
  return BridgeResponse::success(req.id, json{{"text", std::move(report->text)},
                                              {"file_count", report->file_count},
                                              {"conflict_count", report->conflict_count},
                                              {"checked_root", std::move(report->checked_root)}});
}

}  // namespace qor::commands::conflicts
