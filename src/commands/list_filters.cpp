/*
 * Asks the compress module for its filter listing, based on places taken from the context's
 * environment, and converts it to JSON. Each filter becomes one object in listing order, and the
 * directories and trust list are added beside them. Optional values go out as null, so their keys
 * stay present.
 */
#include "commands/list_filters.h"

#include "compress/filters/listing.h"
#include "compress/module.h"
#include "context/context.h"
#include "support/text.h"

namespace qor::commands::list_filters {
namespace {

using nlohmann::json;

// Native paths may hold bytes that are not valid UTF-8, which the JSON library rejects when
// serialising; the lossy conversion keeps one odd path from spoiling the whole answer.
std::string path_text(const std::filesystem::path& p) { return text::to_utf8_lossy(p.native()); }

json optional_path(const std::optional<std::filesystem::path>& p) { return p ? json(path_text(*p)) : json(nullptr); }

// Origin and validity share one word: a user filter gives "user", or "user_invalid" when it is not
// valid.
std::string source_word(const compress::ListedFilter& f) {
  std::string word;
  switch (f.origin) {
    case compress::ListedFilter::Origin::builtin: word = "builtin"; break;
    case compress::ListedFilter::Origin::user: word = "user"; break;
    case compress::ListedFilter::Origin::project: word = "project"; break;
  }
  return f.valid ? word : word + "_invalid";
}

json entry_json(const compress::ListedFilter& f) {
  json entry = json::object();
  entry["content"] = f.content;
  entry["description"] = f.description ? json(*f.description) : json(nullptr);
  // Unlike the description, a missing error leaves its key out altogether.
  if (f.error) entry["error"] = *f.error;
  entry["matches"] = f.matches;
  entry["name"] = f.name;
  entry["source"] = source_word(f);
  entry["source_path"] = optional_path(f.path);
  entry["trusted"] = f.trusted ? json(*f.trusted) : json(nullptr);
  return entry;
}

}  // namespace

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const auto listing = compress::list_filters(compress::Module::places(ctx.env()));
  json filters = json::array();
  for (const auto& f : listing.filters) filters.push_back(entry_json(f));
  json body = json::object();
  body["filters"] = std::move(filters);
  body["project_dir"] = optional_path(listing.project_dir);
  body["trusted_projects"] = listing.trusted_projects;
  body["user_dir"] = optional_path(listing.user_dir);
  return protocol::BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::list_filters
