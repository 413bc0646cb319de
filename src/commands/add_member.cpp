/*
 * Turns a request into one inserted member and answers with what was written. The reader fills the
 * parameters; handle then resolves the path, parses the file, gets a byte range and its
 * replacement from insert_member, applies them to the text in memory and passes the result to
 * write_edit. Each step needs the one before it and returns its own error response, so a failure
 * ahead of write_edit ends the request with no new text handed over.
 */
#include "commands/add_member.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "refactor/tree_insert.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::add_member {
namespace fs = std::filesystem;
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_member";
constexpr std::string_view kLogTarget = "qor::commands::add_member";

std::optional<BridgeResponse> any_language(const std::string& request_id, const fs::path& path,
                                           std::optional<LangId> lang) {
  if (lang) return std::nullopt;
  const auto ext = parser::path_extension(path.native());
  return BridgeResponse::error(request_id, "invalid_request",
                               fmt::format("add_member: unsupported file extension: {}", ext ? *ext : "<none>"));
}

}  // namespace

tl::expected<AddMemberParams, BridgeResponse> read_add_member_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  AddMemberParams p;
  in.required("file", p.file);
  in.required("scope", p.scope);
  in.required("code", p.code);
  if (!in) return tl::unexpected(in.error(req.id));
  // Optional, so it is read after the required check; when it is absent p.position keeps its
  // default.
  if (const std::string* position = in.loose_string("position")) p.position = *position;
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_add_member_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::tree_insert::parse_target(req.id, kCommand, std::move(*resolved), p.file, any_language);
  if (!target) return std::move(target.error());
  auto change = refactor::add_member::insert_member(target->text, target->tree.root(), target->lang, p);
  if (!change) return change.error().to_response(req.id);
  // The offsets in change count bytes of target->text, so they must be applied to that same text,
  // unaltered since insert_member read it.
  auto edited = edit::replace_byte_range(target->text, change->start, change->end, change->replacement);
  if (!edited) return edited.error().to_response(req.id);

  auto written = refactor::tree_insert::write_edit(op, p.options, kCommand, *target, *change, *edited);
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "add_member: {}", p.file);
  json body{{"file", p.file}, {"scope", p.scope}, {"position", p.position}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_member
