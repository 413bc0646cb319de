/*
 * Sets one key in the tag of one Go struct field and returns the resulting tag literal. The reader
 * demands all five strings; handle opens the file as Go, locates the field in the syntax tree,
 * lets set_tag build the new text and gives that to write_edit. The location ties the steps
 * together: it belongs to the text held in target, which stays unchanged until the write.
 */
#include "commands/add_struct_tags.h"

#include "commands/params.h"
#include "context/context.h"
#include "refactor/add_struct_tags.h"
#include "refactor/frame.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::add_struct_tags {
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_struct_tags";
constexpr std::string_view kLogTarget = "qor::commands::add_struct_tags";

}  // namespace

tl::expected<TagParams, BridgeResponse> read_tag_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  TagParams p;
  in.required("file", p.file);
  in.required("target", p.target);
  in.required("field", p.field);
  in.required("tag", p.tag);
  in.required("value", p.value);
  // Tested once for all five reads, so a TagParams leaves here only when each of them succeeded.
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_tag_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  // Static because an initializer_list only points at its array: the array must outlive the list,
  // and a constexpr list needs one at a fixed address.
  static constexpr std::initializer_list<parser::LangId> kLanguages = {parser::LangId::Go};
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::open_target(req.id, ctx.parser, kCommand, std::move(*resolved), p.file,
                                      {kLanguages, "Go", refactor::FileWording::Plain});
  if (!target) return std::move(target.error());

  auto location = refactor::add_struct_tags::find_struct_field(target->tree.root(), target->text, p.target, p.field,
                                                               p.file, req.id);
  if (!location) return std::move(location.error());
  // Takes the text the location was found in; the result carries both the whole new text, written
  // below, and the tag literal, reported in the answer.
  auto tagged = refactor::add_struct_tags::set_tag(req.id, target->text, *location, p.field, p.tag, p.value);
  if (!tagged) return std::move(tagged.error());

  auto written = refactor::write_edit(op, p.options, *target, tagged->text, "add_struct_tags: pre-edit backup");
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "add_struct_tags: {}", p.file);

  json body{{"file", p.file}, {"target", p.target}, {"field", p.field}, {"tag_string", tagged->literal}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_struct_tags
