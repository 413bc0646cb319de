/*
 * Parses a base URL with libcurl, writes it in normal form, and decides whether its host may be
 * contacted. Both public paths start from parse, but only normalize_base_url limits the scheme.
 * check_base_url_host settles special names first, then tests either the literal address or every
 * address the resolver gives, and returns those addresses for pinning. validate_base_url_host
 * keeps only its yes or no.
 */
#include "embedding/base_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/curl_url.h"
#include "support/ip_address.h"
#include "support/text.h"

namespace qor::embedding {
namespace {

using curlu::Url;

struct Parsed {
  Url url;
  std::string scheme;
  std::string host;  // lower-case; IPv6 literals keep their brackets
  std::string port;  // explicit port, or empty
};


tl::expected<Parsed, std::string> parse(std::string_view text) {
  Url u(curl_url());
  std::string owned(text);
  // The flag lets libcurl accept schemes it does not support, so that normalize_base_url can
  // refuse them with its own message. libcurl needs the terminated copy, which a string_view does
  // not promise.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(fmt::format("invalid base_url '{}': {}", text, curl_url_strerror(rc)));
  Parsed p;
  p.scheme = text::ascii_lower(curlu::part(u.get(), CURLUPART_SCHEME));
  p.host = text::ascii_lower(curlu::part(u.get(), CURLUPART_HOST));
  p.port = curlu::part(u.get(), CURLUPART_PORT);
  if (p.host.empty()) return tl::unexpected(fmt::format("invalid base_url '{}': empty host", text));
  // Puts the lower-case host back into the handle, from which normalize_base_url later reads the
  // whole URL.
  curl_url_set(u.get(), CURLUPART_HOST, p.host.c_str(), 0);
  p.url = std::move(u);
  return p;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

tl::expected<std::string, std::string> normalize_base_url(std::string_view text) {
  auto p = parse(text);
  if (!p) return tl::unexpected(p.error());
  if (p->scheme != "http" && p->scheme != "https") {
    return tl::unexpected(fmt::format("unsupported URL scheme '{}' — only http:// and https:// are allowed", p->scheme));
  }
  // For https, port 443 with the path "/v1/" comes out as no port and "/v1". endpoint_for relies
  // on the missing final slash when it compares suffixes.
  std::string out = curlu::part(p->url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

tl::expected<HostCheck, std::string> check_base_url_host(std::string_view text,
                                                         const host_resolve::Resolver& resolve) {
  auto p = parse(text);
  if (!p) return tl::unexpected(p.error());
  const std::string& host = p->host;
  HostCheck check;
  check.name = host;
  if (check.name.size() >= 2 && check.name.front() == '[' && check.name.back() == ']') {
    check.name = check.name.substr(1, check.name.size() - 2);
  }
  check.port = p->port;
  if (check.port.empty()) {
    const std::string& s = p->scheme;
    check.port = s == "http" || s == "ws" ? "80" : s == "ftp" ? "21" : "443";
  }
  // Loopback names return before any lookup, so they carry no addresses to pin.
  if (host == "localhost" || host == "localhost.localdomain" || ends_with(host, ".localhost")) return check;
  if (ends_with(host, ".local")) {
    return tl::unexpected(fmt::format(
        "base_url host '{}' is an mDNS name — only loopback (localhost / 127.0.0.1) and public endpoints are allowed",
        host));
  }
  std::vector<std::string> addresses;
  if (host_resolve::is_address_literal(check.name)) {
    addresses.push_back(check.name);
  } else {
    auto resolved = resolve(check.name, check.port);
    // A failed lookup is no refusal: validate_base_url_host accepts it, while embed_remote reports
    // it as a transient failure.
    if (!resolved) {
      check.lookup_error = resolved.error();
      return check;
    }
    addresses = std::move(*resolved);
  }
  // One private or reserved address refuses the whole host, even if its other addresses are
  // public, since a connection could use any of them.
  for (const std::string& a : addresses) {
    if (ip_address::is_private_or_reserved_ip(a)) {
      return tl::unexpected(fmt::format(
          "base_url '{}' resolves to a private/reserved IP — only loopback (127.0.0.1) and public endpoints are allowed",
          text));
    }
  }
  // A literal is connected to as it is; only a name needs pinning.
  if (!host_resolve::is_address_literal(check.name)) check.addresses = std::move(addresses);
  return check;
}

tl::expected<void, std::string> validate_base_url_host(std::string_view text) {
  auto check = check_base_url_host(text, host_resolve::system_resolve);
  if (!check) return tl::unexpected(check.error());
  return {};
}

}  // namespace qor::embedding
