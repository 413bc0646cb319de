// Name resolution for clients that check where they connect before they connect: the system
// resolver behind a replaceable function (tests answer with chosen addresses), and the libcurl
// entry that pins a host to the addresses that were checked, so that a second, different answer
// of the name server is never used.
//
// Blocking; any thread.
#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::host_resolve {

// The IPv4 and IPv6 addresses of a host name (or of an address literal, which resolves to
// itself) as text, each once, in the resolver's order; or the resolver's error text.
using Resolver =
    std::function<tl::expected<std::vector<std::string>, std::string>(const std::string& host, const std::string& port)>;

// getaddrinfo for stream sockets.
tl::expected<std::vector<std::string>, std::string> system_resolve(const std::string& host, const std::string& port);

// A CURLOPT_RESOLVE entry "host:port:a,[b]" that makes libcurl connect only to `addresses`.
std::string curl_resolve_entry(std::string_view host, std::string_view port, const std::vector<std::string>& addresses);

// Whether a text is an IPv4 or IPv6 address (without brackets).
bool is_address_literal(const std::string& text);

}  // namespace qor::host_resolve
