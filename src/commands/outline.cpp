/*
 * Answers outline requests in one of four modes. read_outline_params() picks the mode and fills
 * only the fields that mode needs, then handle() passes them to the matching function. Each of
 * those builds an OutlineProject from the context, lets the reading code do the work and wraps its
 * text in JSON, together with flags or lists that say what was left out. Errors from the reading
 * code are turned into the answer unchanged in meaning, under the request's id.
 */
#include "commands/outline.h"

#include "commands/params.h"
#include "context/context.h"
#include "reading/outline.h"
#include "reading/source.h"

namespace qor::commands::outline {
namespace {

using nlohmann::json;
using protocol::BridgeResponse;

// A lone string counts as a list of one, and elements that are not strings are dropped: ["a", 3,
// "b"] gives two strings. Any other value gives an empty list.
std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The directories of files mode, from the first of these that names any.
std::vector<std::string> files_mode_targets(const params::Reader& in) {
  if (const std::string* d = in.loose_string("directory")) return {*d};
  // Only an array counts here. One that holds no string falls through to the next key instead of
  // ending the search with nothing.
  if (const json* v = in.member("directories"); v && v->is_array()) {
    if (auto s = strings_of(*v); !s.empty()) return s;
  }
  // Either key may hold one string or an array, since strings_of() accepts both.
  for (const char* key : {"targets", "target"}) {
    if (const json* v = in.member(key)) {
      if (auto s = strings_of(*v); !s.empty()) return s;
    }
  }
  if (const std::string* f = in.loose_string("file")) return {*f};
  return {};
}

// Made anew for each request because the path check carries the request id; it also refers to
// `ctx`, so the project must not outlive it. The symbol cache is dereferenced and must be set.
reading::OutlineProject project_of(const protocol::RawRequest& req, context::AppContext& ctx) {
  return reading::OutlineProject{ctx.parser, *ctx.symbol_cache, ctx.project_root(), params::path_check(ctx, req.id),
                                 ctx.ignore.matcher()};
}

json skipped_files_json(const std::vector<reading::SkippedFile>& skipped) {
  json arr = json::array();
  for (const auto& s : skipped) arr.push_back({{"file", s.file}, {"reason", s.reason}});
  return arr;
}

BridgeResponse single_mode(const protocol::RawRequest& req, context::AppContext& ctx, const OutlineParams& p) {
  auto src = reading::resolve_source(
      p.target, {ctx.storage_root(), ctx.config.url_fetch_allow_private, params::path_check(ctx, req.id)});
  if (!src) return src.error().to_response(req.id);
  reading::OutlineProject project = project_of(req, ctx);
  auto text = reading::single_file_outline(project, src->path, src->shown);
  if (!text) return text.error().to_response(req.id);
  return BridgeResponse::success(req.id, json{{"text", std::move(*text)}, {"complete", true}});
}

BridgeResponse directory_mode(const protocol::RawRequest& req, context::AppContext& ctx, const OutlineParams& p) {
  reading::OutlineProject project = project_of(req, ctx);
  auto outlined = reading::directory_outline(project, p.target);
  if (!outlined) return outlined.error().to_response(req.id);
  // `complete` is false as soon as either limit was hit; the two flags after it tell which one.
  return BridgeResponse::success(req.id, json{{"text", std::move(outlined->text)},
                                              {"complete", !outlined->walk_truncated && !outlined->collection_truncated},
                                              {"walk_truncated", outlined->walk_truncated},
                                              {"collection_truncated", outlined->collection_truncated},
                                              {"skipped_files", skipped_files_json(outlined->skipped)}});
}

// `p.listed` goes along with the strings because the two can differ: ["a.cpp", 7] gives one file
// but a count of 2.
BridgeResponse list_mode(const protocol::RawRequest& req, context::AppContext& ctx, const OutlineParams& p) {
  reading::OutlineProject project = project_of(req, ctx);
  auto outlined = reading::list_outline(project, p.files, p.listed);
  if (!outlined) return outlined.error().to_response(req.id);
  return BridgeResponse::success(req.id, json{{"text", std::move(outlined->text)},
                                              {"complete", true},
                                              {"skipped_files", skipped_files_json(outlined->skipped)}});
}

BridgeResponse files_mode(const protocol::RawRequest& req, context::AppContext& ctx, const OutlineParams& p) {
  reading::OutlineProject project = project_of(req, ctx);
  auto table = reading::files_table(project, p.targets);
  if (!table) return table.error().to_response(req.id);
  json files = json::array();
  for (const auto& r : table->rows) {
    files.push_back({{"path", r.path}, {"language", r.language}, {"symbols", r.symbols}, {"bytes", r.bytes}});
  }
  // Three things can make `complete` false, but `cut` has no member of its own: when both
  // truncation flags are false and `complete` is too, the table itself was cut.
  return BridgeResponse::success(
      req.id, json{{"text", std::move(table->text)},
                   {"files", std::move(files)},
                   {"complete", !table->cut && !table->walk_truncated && !table->collection_truncated},
                   {"walk_truncated", table->walk_truncated},
                   {"collection_truncated", table->collection_truncated},
                   {"unchecked_files", std::move(table->unchecked)}});
}

}  // namespace

// The order of the tests decides mixed requests. With `files` true and `directory` "src" the
// result is files mode listing src; with `files` an array and the same `directory` it is directory
// mode, and the array is ignored.
tl::expected<OutlineParams, BridgeResponse> read_outline_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "outline", params::Wording::Required);
  OutlineParams p;
  const json* files = in.member("files");
  if (in.loose_flag("files")) {
    p.mode = OutlineParams::Mode::Files;
    p.targets = files_mode_targets(in);
  } else if (const std::string* dir = in.loose_string("directory")) {
    p.mode = OutlineParams::Mode::Directory;
    p.target = *dir;
  } else if (files && files->is_array()) {
    p.mode = OutlineParams::Mode::List;
    p.files = strings_of(*files);
    p.listed = files->size();
  } else if (const std::string* one = in.has("file") ? in.loose_string("file") : in.loose_string("target")) {
    p.target = *one;
  } else {
    // Also reached when a value has an unusable type, such as `files` set to 5, because the loose
    // readers skip it. `target` is accepted above but not named in this message.
    in.missing({"file", "files", "directory"});
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const OutlineParams& p, context::AppContext& ctx) {
  switch (p.mode) {
    case OutlineParams::Mode::Files: return files_mode(req, ctx, p);
    case OutlineParams::Mode::Directory: return directory_mode(req, ctx, p);
    case OutlineParams::Mode::List: return list_mode(req, ctx, p);
    case OutlineParams::Mode::Single: break;
  }
  // Single mode stands after the switch so that every path through the function returns an answer.
  return single_mode(req, ctx, p);
}

}  // namespace qor::commands::outline
