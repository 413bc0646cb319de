/*
 * Translates between host names, address text and the form libcurl takes for pinned hosts.
 * `system_resolve` yields addresses without brackets, and `curl_resolve_entry` takes them that way
 * because it adds the brackets itself. No state is kept between calls.
 */
#include "support/host_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace qor::host_resolve {

tl::expected<std::vector<std::string>, std::string> system_resolve(const std::string& host, const std::string& port) {
  // Zeroed hints leave the family unspecified, so IPv4 and IPv6 are both asked for.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return tl::unexpected(std::string(::gai_strerror(rc)));
  }
  // Taken only after success, so the list is released on each way out, also when an allocation
  // below throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    // A linear search rather than a sorted set, because the resolver's order must survive.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

std::string curl_resolve_entry(std::string_view host, std::string_view port, const std::vector<std::string>& addresses) {
  std::string entry;
  entry.append(host).append(":").append(port).append(":");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    if (i) entry += ',';
    // A colon marks IPv6, whose own colons would blur the entry's separators: `::1` is written
    // `[::1]`.
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

bool is_address_literal(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace qor::host_resolve
