/*
 * Turns one request into one changed file: the reader checks the request and makes a BatchEdit of
 * each entry in 'edits', and handle locates, applies and writes them. A malformed entry does not
 * stop the reading; its fault travels inside the BatchEdit to the locating step. handle works on a
 * single snapshot of the text, in which every edit is located before any is applied, so no edit
 * sees the result of another. The edited text is written only after locating, backup and applying
 * have all succeeded.
 */
#include "commands/batch.h"

#include <filesystem>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::batch {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::batch";

edit::BatchEdit read_edit(const json& e) {
  edit::BatchEdit out;
  const json* match = json_reader::member_or_null(e, "match");
  const json* old_string = json_reader::member_or_null(e, "oldString");
  // A 'match' that is found decides alone: {"match": 5, "oldString": "a"} does not fall back to
  // oldString but goes on to the line form below.
  if (match ? match->is_string() : (old_string && old_string->is_string())) {
    out.match_form = true;
    out.match = (match ? match : old_string)->get<std::string>();
    // 'newString' is looked up only when 'replacement' is not found; a 'replacement' of another
    // type leaves the default in place.
    if (const json* r = json_reader::member_or_null(e, "replacement")) {
      if (r->is_string()) out.replacement = r->get<std::string>();
    } else if (const json* n = json_reader::member_or_null(e, "newString"); n && n->is_string()) {
      out.replacement = n->get<std::string>();
    }
    if (const json* o = json_reader::member_or_null(e, "occurrence"))
      out.occurrence = json_reader::non_negative_or_none(*o);
    return out;
  }
  // line_start alone selects the line form. A missing line_end is reported by bound, under its own
  // key.
  if (!json_reader::member_or_null(e, "line_start")) {
    out.fault = "must have either 'match' or 'line_start'/'line_end'";
    return out;
  }
  // Either bound: not a non-negative integer, or 0.
  auto bound = [&](const char* key, std::uint64_t& to) {
    const json* v = json_reader::member_or_null(e, key);
    const auto n = v ? json_reader::non_negative_or_none(*v) : std::nullopt;
    if (!n) {
      out.fault = fmt::format("'{}' must be a positive integer (1-based)", key);
    } else if (*n == 0) {
      out.fault = fmt::format("'{}' must be >= 1 (1-based)", key);
    } else {
      to = *n;
    }
    // True as long as no fault has been recorded, which lets the second bound depend on the first.
    return !out.fault;
  };
  // line_end is read only after a good line_start, so the fault names the first bad bound.
  if (bound("line_start", out.line_start)) bound("line_end", out.line_end);
  if (const json* c = json_reader::member_or_null(e, "content"); c && c->is_string())
    out.content = c->get<std::string>();
  return out;
}

BridgeResponse refused(const std::string& id, const edit::Refusal& refusal) {
  return BridgeResponse::error(id, refusal.code, refusal.message);
}

}  // namespace

tl::expected<BatchParams, BridgeResponse> read_batch_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "batch", params::Wording::Required);
  BatchParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  const json* edits = in.member("edits");
  if (!edits || !edits->is_array()) return tl::unexpected(params::missing(req.id, "batch", {"edits"}, "expected array"));
  if (edits->empty()) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request", "batch: 'edits' array must not be empty"));
  }
  // One BatchEdit per entry, in request order, so the index handle gives to locate_edit is the
  // index in the request's array.
  for (const auto& e : *edits) p.edits.push_back(read_edit(e));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_batch_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto path = ctx.validate_path(req.id, p.file);
  if (!path) return std::move(path.error());
  auto source = write_pipeline::read_edit_source(*path);
  if (!source) return source.error().to_response(req.id, p.file);
  // Refers into source, which has to stay unchanged until the diff at the end compares against it.
  const std::string& text = *source;

  std::vector<edit::LocatedEdit> edits;
  for (std::size_t i = 0; i < p.edits.size(); ++i) {
    auto located = edit::locate_edit(text, p.edits[i], i);
    // The first edit that cannot be located ends the batch before the backup is made.
    if (!located) return refused(req.id, located.error());
    edits.push_back(std::move(*located));
  }

  // The backup comes before the edits are tested for overlap: a refused batch keeps it, as it
  // always has.
  write_pipeline::FileEdit file_edit(op, p.options, *path);
  if (auto backed = file_edit.back_up("batch: pre-batch backup"); !backed) return backed.error().to_response(req.id);
  auto edited = edit::apply_located(text, std::move(edits));
  if (!edited) return refused(req.id, edited.error());

  auto written = file_edit.write(*edited);
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "batch: {} edits in {}", p.edits.size(), p.file);

  // Counted from p.edits because the located edits were moved away; reaching this point means that
  // none was refused.
  json body{{"file", p.file}, {"edits_applied", p.edits.size()}};
  write_pipeline::add_result_fields(*written, body);
  // The diff ends at the text the write reports, if it reports one, and otherwise at the text that
  // was handed to it.
  write_pipeline::add_diff(p.options, text, written->text_after.value_or(*edited), body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::batch
