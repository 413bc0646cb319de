/*
 * Answers a request to view one symbol or a line range of a file or web document. The reader fills
 * the parameters and leaves the choice of mode to the handler. The handler resolves the source to
 * a path, opens it, and then picks line-range or symbol mode from the members that were given.
 * Both modes end in the same conversion of a view, or of its error, into the answer.
 */
#include "commands/zoom.h"

#include "commands/params.h"
#include "context/context.h"
#include "reading/source.h"
#include "reading/zoom.h"

namespace qor::commands::zoom {
namespace {

using nlohmann::json;
using protocol::BridgeResponse;

BridgeResponse invalid(const std::string& id, std::string message) {
  return BridgeResponse::error(id, "invalid_request", std::move(message));
}

// Both lists are present in the answer even when they are empty, as they start out as JSON arrays
// and not as null.
json annotations_json(const std::vector<reading::CallAnnotation>& out, const std::vector<reading::CallAnnotation>& by) {
  auto list = [](const std::vector<reading::CallAnnotation>& v) {
    json arr = json::array();
    for (const auto& a : v) arr.push_back({{"name", a.name}, {"line", a.line}});
    return arr;
  };
  return json{{"calls_out", list(out)}, {"called_by", list(by)}};
}

// Takes the view by value so that its strings can be moved into the answer. `r` stays valid
// meanwhile, because the range itself is not moved.
BridgeResponse answer(const std::string& id, tl::expected<reading::ZoomView, error::QorError> view) {
  if (!view) return view.error().to_response(id);
  const reading::ZoomRange& r = view->range;
  return BridgeResponse::success(
      id, json{{"name", std::move(view->name)},
               {"kind", std::move(view->kind)},
               {"range", {{"start_line", r.start_line}, {"start_col", r.start_col}, {"end_line", r.end_line}, {"end_col", r.end_col}}},
               {"content", std::move(view->content)},
               {"context_before", std::move(view->context_before)},
               {"context_after", std::move(view->context_after)},
               {"annotations", annotations_json(view->calls_out, view->called_by)}});
}

}  // namespace

tl::expected<ZoomParams, BridgeResponse> read_zoom_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "zoom", params::Wording::Required);
  ZoomParams p;
  // A `file` that is no string is refused even when a usable `url` is given.
  if (in.has("file")) {
    in.required("file", p.source);
  } else if (const std::string* url = in.loose_string("url")) {
    p.source = *url;
  } else {
    // This only marks the reader as failed; the answer is made at the check near the end, after
    // the optional members have been read.
    in.missing({"file"});
  }
  p.context_lines = in.loose_u32("context_lines").value_or(p.context_lines);
  p.callgraph = in.loose_flag("callgraph");
  p.start_line = in.loose_u32("start_line");
  p.end_line = in.loose_u32("end_line");
  // Kept apart from `symbol` because a member of the wrong type leaves that one empty. A symbol of
  // 5 beside a full line range is therefore still refused as a mix of modes.
  p.symbol_given = in.has("symbol");
  if (const std::string* symbol = in.loose_string("symbol")) p.symbol = *symbol;
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const ZoomParams& p, context::AppContext& ctx) {
  // The source is resolved and opened before the modes are checked, so a bad path is reported
  // ahead of a bad combination of parameters.
  auto src = reading::resolve_source(
      p.source, {ctx.storage_root(), ctx.config.url_fetch_allow_private, params::path_check(ctx, req.id)});
  if (!src) return src.error().to_response(req.id);
  auto file = reading::open_zoom_file(src->path, src->shown);
  if (!file) return file.error().to_response(req.id);

  if (p.start_line && p.end_line) {
    if (p.symbol_given) {
      return invalid(req.id, "zoom: provide either 'symbol' OR ('start_line' and 'end_line'), not both");
    }
    return answer(req.id, reading::zoom_lines(*file, src->shown, *p.start_line, *p.end_line, p.context_lines));
  }
  // Full ranges have returned above, so exactly one end is set here, for example a start_line of 5
  // alone.
  if (p.start_line || p.end_line) {
    return invalid(req.id, "zoom: provide both 'start_line' and 'end_line' for line-range mode");
  }
  // Also reached when `symbol` was given with another type than string.
  if (!p.symbol) return params::missing(req.id, "zoom", {"symbol"}, "or use 'start_line' and 'end_line'");
  reading::ZoomProject project{*ctx.resolver, ctx.path_policy(), ctx.parser, ctx.symbol_cache};
  // The file is moved away here, which is allowed because this is its last use. The hints are
  // passed by address and belong to the request, which outlives the call.
  return answer(req.id, reading::zoom_symbol(project, std::move(*file), src->shown,
                                             {*p.symbol, p.context_lines, p.callgraph, &req.lsp_hints}));
}

}  // namespace qor::commands::zoom
