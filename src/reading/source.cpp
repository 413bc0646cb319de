#include "reading/source.h"

#include "url_fetch/fetch.h"

namespace qor::reading {

tl::expected<Source, error::QorError> resolve_source(const std::string& text, const SourceRules& rules) {
  if (text.starts_with("http://") || text.starts_with("https://")) {
    url_fetch::FetchOptions options;
    options.allow_private = rules.allow_private_urls;
    auto body = url_fetch::fetch_url(text, rules.storage_root, options);
    if (!body) return tl::unexpected(error::Refusal{"url_fetch_failed", body.error()});
    return Source{*body, url_fetch::redact_userinfo(text)};
  }
  auto resolved = rules.check(text);
  if (!resolved) return tl::unexpected(resolved.error());
  return Source{*resolved, text};
}

}  // namespace qor::reading
