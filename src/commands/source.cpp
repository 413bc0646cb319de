/*
 * Turns a parameter's text into a file to read and a name to show, either by fetching a web
 * address or by checking a project path. Failures on both roads come back as ready answers.
 */
#include "commands/source.h"

#include "context/context.h"
#include "url_fetch/fetch.h"

namespace qor::commands::source {

tl::expected<Source, protocol::BridgeResponse> resolve(const std::string& request_id, context::AppContext& ctx,
                                                       const std::string& text) {
  // Only a prefix counts: "src/http.cpp" goes to the path check.
  if (text.starts_with("http://") || text.starts_with("https://")) {
    // Only the configuration lifts the private-address guard; a request cannot.
    url_fetch::FetchOptions options;
    options.allow_private = ctx.config.url_fetch_allow_private;
    auto body = url_fetch::fetch_url(text, ctx.storage_root(), options);
    if (!body) return tl::unexpected(protocol::BridgeResponse::error(request_id, "url_fetch_failed", body.error()));
    // The fetch used the full address; only messages get the redacted one.
    return Source{*body, url_fetch::redact_userinfo(text)};
  }
  auto resolved = ctx.validate_path(request_id, text);
  if (!resolved) return tl::unexpected(resolved.error());
  return Source{*resolved, text};
}

}  // namespace qor::commands::source
