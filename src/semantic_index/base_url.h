// The embedding endpoint's base URL: its normal form and the host check that keeps configure from
// pointing the embedding client at a private network (only loopback and public hosts pass).
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qor::semantic_index {

// Lower-case scheme and host, default port dropped, trailing "/" removed; http and https only.
tl::expected<std::string, std::string> normalize_base_url(std::string_view text);

// Succeeds, or gives the message configure answers with. Resolves the host name (blocking).
tl::expected<void, std::string> validate_base_url_host(std::string_view text);

// Private or reserved for the purpose above: 0/8, 10/8, 100.64/10, 169.254/16, 172.16/12,
// 192.168/16, fe80::/10, fec0::/10, fc00::/7, and IPv6 forms that carry an IPv4 address
// (embedded_ipv4) judged by that address. Loopback passes.
bool is_private_or_reserved_ip(std::string_view address);

// The four bytes of the IPv4 address that 16 IPv6 address bytes carry: IPv4-mapped
// (::ffff:0:0/96), NAT64 (64:ff9b::/96) or 6to4 (2002::/16); null for other addresses.
const unsigned char* embedded_ipv4(const unsigned char* v6);

}  // namespace qor::semantic_index
