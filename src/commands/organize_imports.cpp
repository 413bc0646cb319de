/*
 * Rewrites the import block of one file as ordered groups and answers with the size of each group
 * and the number of duplicates removed. The path is checked, the imports are read, a plan is made
 * and the new text is built in memory; only then does the write pipeline touch the file. A stage
 * that fails ends the request with its own error answer, so nothing is written unless planning and
 * splicing have both succeeded.
 */
#include "commands/organize_imports.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "imports/organizer.h"
#include "imports/target.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::organize_imports {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "organize_imports";
constexpr std::string_view kLogTarget = "qor::commands::organize_imports";

// Words the answer for a file that plan_organize() declined. Most cases only fill four pieces of
// text, which one format joins, as in "organize_imports: Go grouped import block in a.go contains
// comments; refusing to organize because regrouping would drop or detach them". The three Go cases
// share one code, so only the message tells them apart.
BridgeResponse refusal(const protocol::RawRequest& req, imports::OrganizeRefusal why, const std::string& file) {
  struct Text {
    std::string_view code, subject, finding, reason;
  };
  static constexpr std::string_view kDetach = "regrouping would drop or detach them";
  Text t;
  switch (why) {
    case imports::OrganizeRefusal::MultiRegion:
      t = {"multi_region_imports", "imports", "span multiple code regions",
           "replacing the combined import range would corrupt intervening code"};
      break;
    case imports::OrganizeRefusal::GoBlockComments:
      t = {"unsupported_import_comments", "Go grouped import block", "contains comments", kDetach};
      break;
    case imports::OrganizeRefusal::GoComments:
      t = {"unsupported_import_comments", "Go import declarations", "are separated by comments", kDetach};
      break;
    case imports::OrganizeRefusal::GoCgoPreamble:
      t = {"unsupported_import_comments", "the cgo preamble", "belongs to import \"C\" alone", kDetach};
      break;
    case imports::OrganizeRefusal::MissingRange:
      // Returns directly because this sentence does not fit the shared format; unlike the other
      // refusals it carries no `file` data member.
      return BridgeResponse::error(
          req.id, "parse_error",
          fmt::format("{}: missing import byte range for {} despite parsed imports", kCommand, file));
  }
  return BridgeResponse::error_with_data(
      req.id, std::string(t.code),
      fmt::format("{}: {} in {} {}; refusing to organize because {}", kCommand, t.subject, file, t.finding, t.reason),
      json{{"file", file}});
}

}  // namespace

tl::expected<OrganizeImportsParams, BridgeResponse> read_organize_imports_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  OrganizeImportsParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

// Starting from json::array() makes an empty span come out as [] and not as null.
json groups_json(std::span<const imports::OrganizedGroup> groups) {
  json out = json::array();
  for (const auto& g : groups) out.push_back({{"name", imports::group_name(g.group)}, {"count", g.imports.size()}});
  return out;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_organize_imports_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = imports::read_import_target(req.id, kCommand, std::move(*resolved), p.file);
  if (!target) return std::move(target.error());

  // Answered before anything is planned or spliced. The `groups` and `removed_duplicates` members
  // are present as after a rewrite, so a client can read them either way and needs `no_op` only to
  // tell the two apart.
  if (target->file.block.imports.empty()) {
    log::debug(kLogTarget, "organize_imports: {} (no imports)", p.file);
    return BridgeResponse::success(
        req.id, json{{"file", p.file}, {"groups", json::array()}, {"no_op", true}, {"removed_duplicates", 0}});
  }
  auto plan = imports::plan_organize(target->lang, target->file);
  if (!plan) return refusal(req, plan.error(), p.file);

  // The planned range is made of byte offsets into this very source text, so the splice must use
  // the text held in `target` and not a fresh read of the file.
  auto edited = edit::replace_byte_range(target->file.source, plan->edit.range.start, plan->edit.range.end,
                                         plan->edit.text);
  if (!edited) return edited.error().to_response(req.id);
  auto written = write_pipeline::edit_file(op, p.options, target->path, *edited,
                                           fmt::format("{}: pre-edit backup", kCommand));
  if (!written) return written.error().to_response(req.id);
  // A rollback arrives as a successful call, so testing `written` alone is not enough: without
  // this check the client would be told of groups that the file does not contain.
  if (written->outcome.rolled_back) {
    return BridgeResponse::error(
        req.id, "generated_invalid_syntax",
        fmt::format("{}: reorganizing imports in {} would produce invalid syntax; file left unchanged", kCommand,
                    p.file));
  }
  log::debug(kLogTarget, "organize_imports: {}", p.file);
  json body{{"file", p.file},
            {"groups", groups_json(plan->organized.groups)},
            {"removed_duplicates", plan->organized.removed_duplicates}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::organize_imports
