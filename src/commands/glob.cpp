/*
 * Answers one glob request in two steps. The reader takes a mandatory pattern and an optional path
 * out of the request; the handler runs the search against the index state and the canonical
 * project root, then turns the result into JSON. A refusal from either step becomes a response
 * carrying the request's id.
 */
#include "commands/glob.h"

#include "commands/params.h"
#include "context/context.h"
#include "lexical/glob_search.h"
#include "lexical/search_roots.h"
#include "search_index/indexed_search.h"
#include "support/text.h"
#include "search_index/module.h"

namespace qor::commands::glob {

using protocol::BridgeResponse;

tl::expected<GlobParams, BridgeResponse> read_glob_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "glob", params::Wording::Required);
  GlobParams p;
  in.required("pattern", p.pattern);
  if (!in) return tl::unexpected(in.error(req.id));
  if (const std::string* path = in.loose_string("path")) p.path = *path;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const GlobParams& p, context::AppContext& ctx) {
  auto found = lexical::glob_files(search_index::index_access(ctx.module<search_index::Module>().state),
                                   lexical::canonical_project_root(ctx.config.project_root), p.pattern, p.path,
                                   params::path_check(ctx, req.id));
  if (!found) return found.error().to_response(req.id);
  nlohmann::json listed = nlohmann::json::array();
  // File names are raw bytes on some platforms, while the JSON library by default throws when it
  // serializes invalid UTF-8. Each name is therefore converted first, and a converted name may
  // differ from the one on disk.
  for (const std::string& f : found->files) listed.push_back(text::to_utf8_lossy(f));
  return BridgeResponse::success(req.id, nlohmann::json{{"complete", true},
                                                        {"files", std::move(listed)},
                                                        {"no_files_matched_scope", !found->holds_files},
                                                        {"text", std::move(found->text)},
                                                        {"total", found->total},
                                                        {"truncated", found->truncated}});
}

}  // namespace qor::commands::glob
