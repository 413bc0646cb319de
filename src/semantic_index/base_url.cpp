/*
 * Parses a base URL with libcurl and answers two separate questions about it. Both public
 * functions go through parse, which lower-cases the scheme and host: normalize_base_url limits the
 * scheme and rebuilds the text, while validate_base_url_host judges the host by name first and
 * then by the addresses it resolves to. Errors come back as message text.
 */
#include "semantic_index/base_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/curl_url.h"
#include "support/ip_address.h"
#include "support/text.h"

namespace qor::semantic_index {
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
  // curl needs a null-terminated string, which a string_view does not promise.
  std::string owned(text);
  // Unknown schemes are let through here so that normalize_base_url can refuse them with its own
  // message.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(fmt::format("invalid base_url '{}': {}", text, curl_url_strerror(rc)));
  Parsed p;
  p.scheme = text::ascii_lower(curlu::part(u.get(), CURLUPART_SCHEME));
  p.host = text::ascii_lower(curlu::part(u.get(), CURLUPART_HOST));
  p.port = curlu::part(u.get(), CURLUPART_PORT);
  if (p.host.empty()) return tl::unexpected(fmt::format("invalid base_url '{}': empty host", text));
  // Writes the lower-cased host back, because normalize_base_url reads the whole URL from this
  // handle.
  curl_url_set(u.get(), CURLUPART_HOST, p.host.c_str(), 0);
  p.url = std::move(u);
  return p;
}

// The size test comes first because the unsigned subtraction would wrap for a suffix longer than
// the text.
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
  std::string out = curlu::part(p->url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

tl::expected<void, std::string> validate_base_url_host(std::string_view text) {
  auto p = parse(text);
  if (!p) return tl::unexpected(p.error());
  const std::string& host = p->host;
  // Loopback names pass by name alone, before any lookup.
  if (host == "localhost" || host == "localhost.localdomain" || ends_with(host, ".localhost")) return {};
  if (ends_with(host, ".local")) {
    return tl::unexpected(fmt::format(
        "base_url host '{}' is an mDNS name — only loopback (localhost / 127.0.0.1) and public endpoints are allowed",
        host));
  }
  std::string port = p->port;
  if (port.empty()) {
    const std::string& s = p->scheme;
    port = s == "http" || s == "ws" ? "80" : s == "ftp" ? "21" : "443";
  }
  std::string name = host;
  // getaddrinfo expects a bare IPv6 address, so "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &res) != 0) return {};  // unresolvable: accepted
  bool bad = false;
  // One private or reserved address among several is enough to refuse the host.
  for (addrinfo* ai = res; ai && !bad; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      bad = ip_address::private_or_reserved_v4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      bad = ip_address::private_or_reserved_v6(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr));
    }
  }
  ::freeaddrinfo(res);
  if (bad) {
    return tl::unexpected(fmt::format(
        "base_url '{}' resolves to a private/reserved IP — only loopback (127.0.0.1) and public endpoints are allowed",
        text));
  }
  return {};
}

}  // namespace qor::semantic_index
